// Task sets, task groups, continuations, actors, semaphores and the async mutex.
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "coroutine_harness/runtime_test.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using coroutine_harness::RuntimeTest;

Awaitable<int> after(Duration d, int v) {
  co_await sleep(d);
  co_return v;
}

// The pointer is kept across the sleep, so the text must outlive the task; the callers pass string
// literals. The co_await makes this a coroutine, so the exception reaches whoever awaits it and no
// co_return is needed.
Awaitable<int> fail_after(Duration d, const char* what) {
  co_await sleep(d);
  throw std::runtime_error(what);
}

class JoinSetTest : public RuntimeTest {};

TEST_F(JoinSetTest, YieldsInCompletionOrderAndTellsEndsApart) {
  JoinSet<int> set;
  set.spawn(ex(), after(3s, 3));
  set.spawn(ex(), fail_after(1s, "second"));
  set.spawn(ex(), after(10s, 10));
  set.spawn(ex(), after(2s, 2));
  std::vector<std::string> seen;
  auto t = spawn(ex(), [](JoinSet<int>* s, std::vector<std::string>* out) -> Awaitable<void> {
    // join_next() gives an empty optional once no task is left, which ends the loop. A failed or
    // cancelled task still gives a result, so neither ends it early.
    while (auto r = co_await s->join_next()) {
      if (r->completed()) out->push_back("ok " + std::to_string(*r->value));
      if (r->failed()) out->push_back("failed " + describe(r->error));
      if (r->cancelled())
        out->push_back(is_cancellation(r->error) ? "cancelled" : "cancelled without the error");
    }
    out->push_back("empty");
  }(&set, &seen));
  run();
  advance(1s);
  advance(1s);
  // Abort the two still running while the set waits.
  set.abort_all();
  // The tasks due at 3s and 10s end here as cancelled. Each still yields its own entry before
  // "empty" is logged.
  run();
  EXPECT_EQ(seen, (std::vector<std::string>{"failed second", "ok 2", "cancelled", "cancelled", "empty"}));
}

TEST_F(JoinSetTest, DroppingTheSetAbortsItsTasks) {
  bool ended = false;
  {
    JoinSet<void> set;
    set.spawn(ex(), [](bool* e) -> Awaitable<void> {
      co_await sleep(1h);
      *e = true;
    }(&ended));
    // Lets the task reach its sleep, so that the set is dropped while the task is parked and not
    // before it has begun.
    run();
  }
  // Lets the aborted task unwind before the clock passes its 1h deadline.
  run();
  advance(2h);
  EXPECT_FALSE(ended);
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST_F(JoinSetTest, ACancelledJoinNextLeavesTheResultForTheNextCall) {
  JoinSet<int> set;
  set.spawn(ex(), after(1s, 1));
  bool joiner_got_one = false;
  auto joiner = spawn(ex(), [](JoinSet<int>* s, bool* got) -> Awaitable<void> {
    auto r = co_await s->join_next();
    *got = r.has_value();
  }(&set, &joiner_got_one));
  run();
  // The joiner is aborted while the task still has 1s to go, so the result arrives with nobody
  // waiting and has to stay in the set.
  joiner.abort();
  advance(1s);
  EXPECT_TRUE(joiner.is_finished());
  EXPECT_FALSE(joiner_got_one);
  auto r = set.try_join_next();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->completed());
  EXPECT_EQ(*r->value, 1);
  // A result is handed out once; taking it also removed the task from the set.
  EXPECT_FALSE(set.try_join_next().has_value());
  EXPECT_TRUE(set.empty());
}

TEST_F(JoinSetTest, ShutdownAbortsEveryTaskAndWaitsForAllOfThem) {
  JoinSet<int> set;
  int cancelled = 0;
  for (int i = 0; i < 3; ++i) {
    set.spawn(ex(), [](int* c) -> Awaitable<int> {
      try {
        co_await sleep(1h);
      } catch (const SystemError&) {
        ++*c;
        // Passing the error on keeps the task's end a cancellation; swallowing it would let the
        // task return 0 as if it had completed.
        throw;
      }
      co_return 0;
    }(&cancelled));
  }
  run();
  EXPECT_FALSE(set.try_join_next().has_value());  // none has ended: nothing to take
  EXPECT_EQ(set.size(), 3u);
  // The count is checked straight after this returns, with no further run(), so shutdown() itself
  // must have waited until all three handlers had run.
  block_on(io_, set.shutdown());
  EXPECT_EQ(cancelled, 3);
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

class TaskGroupTest : public RuntimeTest {};

TEST_F(TaskGroupTest, FirstFailureCancelsSiblingsAndIsRethrownAfterAllEnd) {
  std::vector<std::string> log;
  std::string rethrown;
  auto t = spawn(ex(), [](std::vector<std::string>* l, std::string* r) -> Awaitable<void> {
    // Children are spawned on the executor this coroutine runs on, so the plain log vector needs
    // no lock.
    TaskGroup group(co_await asio::this_coro::executor);
    group.spawn([](std::vector<std::string>* lg) -> Awaitable<void> {
      try {
        co_await sleep(1h);
      } catch (...) {
        lg->push_back("sibling cancelled");
        // Rethrown so that the child ends as cancelled. The group must not take this for the first
        // failure, which has already happened.
        throw;
      }
    }(l));
    group.spawn([](std::vector<std::string>* lg) -> Awaitable<void> {
      co_await sleep(1s);
      lg->push_back("first failure");
      throw std::runtime_error("duty failed");
    }(l));
    // Due at 2s, but the failure at 1s cancels it first, so its message must not be the one that
    // wait() throws.
    group.spawn([]() -> Awaitable<void> {
      co_await sleep(2s);
      throw std::runtime_error("later failure");
    }());
    try {
      // Throws only after every child has ended, which is why "sibling cancelled" comes before
      // "wait returned" in the log.
      co_await group.wait();
    } catch (const std::runtime_error& e) {
      *r = e.what();
    }
    l->push_back("wait returned");
  }(&log, &rethrown));
  run();
  advance(1s);
  EXPECT_EQ(rethrown, "duty failed");
  EXPECT_EQ(log, (std::vector<std::string>{"first failure", "sibling cancelled", "wait returned"}));
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST_F(TaskGroupTest, AllSucceedingChildrenEndTheWaitNormally) {
  int done = 0;
  bool returned = false;
  auto t = spawn(ex(), [](int* d, bool* r) -> Awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    for (int i = 1; i <= 3; ++i) {
      group.spawn([](int* dd, int secs) -> Awaitable<void> {
        co_await sleep(std::chrono::seconds(secs));
        ++*dd;
      }(d, i));
    }
    co_await group.wait();
    *r = true;
  }(&done, &returned));
  run();
  // The children sleep 1s, 2s and 3s side by side, so 3s is enough for all of them; one after
  // another they would need 6s.
  advance(3s);
  EXPECT_EQ(done, 3);
  EXPECT_TRUE(returned);
}

TEST_F(TaskGroupTest, CancellingTheWaiterCancelsChildrenAndStillWaitsForThem) {
  std::vector<std::string> log;
  auto t = spawn(ex(), [](std::vector<std::string>* l) -> Awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    group.spawn([](std::vector<std::string>* lg) -> Awaitable<void> {
      try {
        co_await sleep(1h);
      } catch (...) {
        lg->push_back("child cancelled");
        throw;
      }
    }(l));
    try {
      // The cancellation is not thrown here at once: the group first cancels its child and waits
      // for it to end, hence the order of the two log entries.
      co_await group.wait();
    } catch (const SystemError&) {
      l->push_back("wait threw cancellation");
      // Rethrown so that the aborted task itself ends by cancellation.
      throw;
    }
  }(&log));
  run();
  t.abort();
  run();
  EXPECT_EQ(log, (std::vector<std::string>{"child cancelled", "wait threw cancellation"}));
  EXPECT_TRUE(t.is_finished());
}

// Collects misuse reports in a vector, so that a test can check both that misuse was reported and
// that correct use was not.
class ContinuationTest : public RuntimeTest {
 protected:
  ContinuationTest() {
    previous_ = set_misuse_reporter(
        [this](std::string_view m, const std::source_location&) { reports_.emplace_back(m); });
  }
  // The installed reporter captures this, so the previous one must be back in place before the
  // fixture is gone.
  ~ContinuationTest() override { set_misuse_reporter(previous_); }
  std::vector<std::string> reports_;
  MisuseReporter previous_;
};

TEST_F(ContinuationTest, ResumedFromAnotherThreadOnce) {
  std::optional<Continuation<int>> held;
  std::optional<int> got;
  auto t = spawn(ex(), [](std::optional<Continuation<int>>* h, std::optional<int>* g) -> Awaitable<void> {
    *g = co_await with_continuation<int>([h](Continuation<int> c) { h->emplace(std::move(c)); });
  }(&held, &got));
  run();
  ASSERT_TRUE(held.has_value());
  // Joining the thread at once puts the resume before the next run(), so that run() already finds
  // the waiter ready and the test does not depend on timing.
  std::thread([&] { held->resume(11); }).join();
  run();
  EXPECT_EQ(got, 11);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(ContinuationTest, SecondResumeIsReportedAndIgnored) {
  std::optional<int> got;
  auto t = spawn(ex(), [](std::optional<int>* g) -> Awaitable<void> {
    *g = co_await with_continuation<int>([](Continuation<int> c) {
      // Both calls happen inside the callback, before with_continuation has returned a value. The
      // first one settles the result, so got is 1 and the 2 is discarded.
      c.resume(1);
      c.resume(2);
    });
  }(&got));
  run();
  EXPECT_EQ(got, 1);
  EXPECT_EQ(reports_, (std::vector<std::string>{"Continuation resumed more than once"}));
}

TEST_F(ContinuationTest, DroppedContinuationIsReportedAndEndsTheWait) {
  std::optional<boost::system::error_code> code;
  auto t = spawn(ex(), [](std::optional<boost::system::error_code>* c) -> Awaitable<void> {
    try {
      // The unnamed parameter is the only owner, so the continuation is destroyed unresumed as the
      // callback ends. The wait must then fail, since nothing could ever resume it.
      co_await with_continuation<void>([](Continuation<void>) {});
    } catch (const SystemError& e) {
      *c = e.code();
    }
  }(&code));
  run();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, make_error_code(RuntimeErrc::ContinuationDropped));
  EXPECT_EQ(reports_, (std::vector<std::string>{"Continuation dropped without being resumed"}));
}

// Cancelling the awaiting task: by default the wait ends at once and a continuation dropped
// afterwards is not reported; with on_cancel() the handler decides, and an empty handler keeps
// the wait going until the continuation is resumed.
TEST_F(ContinuationTest, CancellationEndsTheWaitOrGoesToTheHandler) {
  enum class Mode { Plain, HandlerResumes, EmptyHandler };
  for (Mode mode : {Mode::Plain, Mode::HandlerResumes, Mode::EmptyHandler}) {
    // Adds the mode's number to any failure message: 0 for Plain, 1 for HandlerResumes, 2 for
    // EmptyHandler.
    SCOPED_TRACE(static_cast<int>(mode));
    std::optional<Continuation<int>> held;
    int handler_runs = 0;
    auto t = spawn(ex(), [](Mode m, std::optional<Continuation<int>>* h, int* runs) -> Awaitable<int> {
      co_return co_await with_continuation<int>([&](Continuation<int> c) {
        if (m == Mode::HandlerResumes) {
          // The handler reaches the continuation through h and not through c, because c is moved
          // into h further down. h is filled before the callback returns, so value() finds it when
          // the abort comes.
          c.on_cancel([h, runs] {
            ++*runs;
            h->value().resume_throwing(std::make_exception_ptr(std::runtime_error("handled")));
          });
        } else if (m == Mode::EmptyHandler) {
          c.on_cancel({});
        }
        // Must come after the on_cancel() calls, since c is moved from here.
        h->emplace(std::move(c));
      });
    }(mode, &held, &handler_runs));
    run();
    t.abort();
    run();
    switch (mode) {
      case Mode::Plain: {
        ASSERT_TRUE(t.is_finished());
        auto r = block_on(io_, t.wait());
        EXPECT_TRUE(r.cancelled());
        held.reset();  // nobody waits any more: nothing to report
        break;
      }
      case Mode::HandlerResumes: {
        ASSERT_TRUE(t.is_finished());
        EXPECT_EQ(handler_runs, 1);
        auto r = block_on(io_, t.wait());
        // The handler's own exception replaced the cancellation, so the task counts as failed and
        // not as cancelled.
        ASSERT_TRUE(r.failed());
        EXPECT_EQ(describe(r.error), "handled");
        break;
      }
      case Mode::EmptyHandler: {
        // The abort alone must not end the task: the empty handler resumes nothing, and the wait
        // goes on.
        EXPECT_FALSE(t.is_finished());
        held->resume(7);
        run();
        ASSERT_TRUE(t.is_finished());
        // The value given after the abort still arrives, and the task completes normally.
        EXPECT_EQ(block_on(io_, t.join()), 7);
        break;
      }
    }
    EXPECT_TRUE(reports_.empty());
  }
}

class ActorTest : public RuntimeTest {};

TEST_F(ActorTest, CallsRunOnTheActorAndOthersGetInAtEachAwait) {
  Actor actor(ex());
  std::vector<std::string> log;  // the actor's state: touched only on the actor
  auto [release_tx, release_rx] = oneshot<int>();
  auto slow =
      spawn(ex(), [](Actor* a, std::vector<std::string>* l, OneshotReceiver<int>* gate) -> Awaitable<bool> {
        co_return co_await a->call(
            [](Actor* ac, std::vector<std::string>* lg, OneshotReceiver<int>* g) -> Awaitable<bool> {
              lg->push_back("slow start");
              // Parks the call in the middle until the test sends on the gate. While it waits, the
              // actor is free to run another call.
              co_await g->recv();
              lg->push_back("slow end");
              // Asked after the await, to show that the call came back to the actor when it was
              // resumed.
              co_return ac->running_in_this_thread();
            }(a, l, gate));
      }(&actor, &log, &release_rx));
  run();
  // Spawned only after the run() above has brought the slow call to its gate, so "fast" can land
  // between the two slow entries only if a waiting call gives up the actor.
  auto fast = spawn(ex(), [](Actor* a, std::vector<std::string>* l) -> Awaitable<bool> {
    co_return co_await a->call([](Actor* ac, std::vector<std::string>* lg) -> Awaitable<bool> {
      lg->push_back("fast");
      co_return ac->running_in_this_thread();
    }(a, l));
  }(&actor, &log));
  run();
  release_tx.send(1);
  run();
  EXPECT_EQ(log, (std::vector<std::string>{"slow start", "fast", "slow end"}));
  std::vector<bool> on_actor;
  auto check = spawn(ex(), [](Task<bool>* a, Task<bool>* b, std::vector<bool>* out) -> Awaitable<void> {
    out->push_back(co_await a->join());
    out->push_back(co_await b->join());
  }(&slow, &fast, &on_actor));
  run();
  EXPECT_EQ(on_actor, (std::vector<bool>{true, true}));
}

TEST_F(ActorTest, CancellingTheCallerCancelsTheCall) {
  Actor actor(ex());
  bool call_cancelled = false;
  auto t = spawn(ex(), [](Actor* a, bool* c) -> Awaitable<void> {
    co_await a->call([](bool* cc) -> Awaitable<void> {
      try {
        co_await sleep(1h);
      } catch (const SystemError&) {
        *cc = true;
        // The cancellation goes from the aborted task through call() into this sleep; rethrowing
        // it lets the call end as cancelled.
        throw;
      }
    }(c));
  }(&actor, &call_cancelled));
  run();
  t.abort();
  run();
  EXPECT_TRUE(call_cancelled);
  EXPECT_TRUE(t.is_finished());
}

TEST_F(ActorTest, ACallHandsBackTheValueOrTheFailure) {
  Actor actor(ex());
  EXPECT_EQ(block_on(io_, actor.call([]() -> Awaitable<std::string> { co_return "value"; }())), "value");
  try {
    block_on(io_, actor.call([]() -> Awaitable<int> {
      throw std::runtime_error("boom");
      // Never reached, but it makes the lambda a coroutine, so the exception is thrown inside the
      // call and not while its argument is built.
      co_return 0;
    }()));
    // Reached only if call() returned normally; without this line a swallowed exception would let
    // the test pass.
    ADD_FAILURE() << "the failure was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  bool ran_on_actor = false;
  block_on(io_, actor.call([](Actor* a, bool* on) -> Awaitable<void> {
    *on = a->running_in_this_thread();
    // The body awaits nothing, so this is what makes it a coroutine, run by the actor and not at
    // once in the test.
    co_return;
  }(&actor, &ran_on_actor)));
  EXPECT_TRUE(ran_on_actor);
}

class SemaphoreTest : public RuntimeTest {};

TEST_F(SemaphoreTest, PermitsAreGivenBackWhenDropped) {
  Semaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire().has_value());
  bool got = false;
  // The semaphore is passed by value, yet a permit given back to sem wakes this waiter: copies
  // share one set of permits.
  auto t = spawn(ex(), [](Semaphore s, bool* g) -> Awaitable<void> {
    auto p = co_await s.acquire();
    *g = true;
  }(sem, &got));
  run();
  EXPECT_FALSE(got);
  // Frees one of the two permits for the parked waiter; b keeps the other until the test ends.
  a.reset();
  run();
  EXPECT_TRUE(got);
  EXPECT_EQ(sem.available(), 1u);  // the waiter's permit went back when it ended
}

TEST_F(SemaphoreTest, CloseFailsWaiters) {
  // With no permits from the start, acquire() has to park, so close() finds a waiter to fail.
  Semaphore sem(0);
  std::optional<boost::system::error_code> code;
  auto t = spawn(ex(), [](Semaphore s, std::optional<boost::system::error_code>* c) -> Awaitable<void> {
    try {
      co_await s.acquire();
    } catch (const SystemError& e) {
      *c = e.code();
    }
  }(sem, &code));
  run();
  sem.close();
  run();
  EXPECT_EQ(code, make_error_code(RuntimeErrc::Closed));
}

TEST_F(SemaphoreTest, CancelledWaiterDoesNotBlockTheNextOne) {
  Semaphore sem(0);
  auto first = spawn(ex(), [](Semaphore s) -> Awaitable<void> { co_await s.acquire(); }(sem));
  bool second_got = false;
  auto second = spawn(ex(), [](Semaphore s, bool* g) -> Awaitable<void> {
    auto p = co_await s.acquire();
    *g = true;
  }(sem, &second_got));
  run();
  first.abort();
  run();
  // Adds a single permit. If the aborted waiter still held its place in the queue, the permit
  // would go to it and the second waiter would stay parked.
  sem.add_permits(1);
  run();
  EXPECT_TRUE(second_got);
}

TEST(AsyncMutexTest, SerialisesCriticalSectionsAcrossThreads) {
  ThreadPool pool(4);
  AsyncMutex mutex;
  // Plain integers on purpose: only the mutex orders the pool threads' access to them.
  int inside = 0;
  int max_inside = 0;
  long total = 0;
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(spawn(pool.executor(), [](AsyncMutex* m, int* in, int* mx, long* tot) -> Awaitable<void> {
      for (int k = 0; k < 200; ++k) {
        // The guard lives for one pass of the loop, so the lock is released after --*in and every
        // pass competes for it again.
        auto guard = co_await m->lock();
        // Two tasks in here together could push the count to 2, which max_inside would keep. Lost
        // updates would leave total short of 8 * 200 = 1600.
        ++*in;
        *mx = std::max(*mx, *in);
        ++*tot;
        --*in;
      }
    }(&mutex, &inside, &max_inside, &total)));
  }
  SingleThreadRuntime waiter;
  // Blocks this thread until every task has been joined, so the counters are read only after the
  // last write to them.
  waiter.block_on([](std::vector<Task<void>>* ts) -> Awaitable<void> {
    for (auto& t : *ts) co_await t.join();
  }(&tasks));
  EXPECT_EQ(total, 8 * 200);
  EXPECT_EQ(max_inside, 1);
}

}  // namespace
}  // namespace runtime
