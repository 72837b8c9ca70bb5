/*
 * Exercises the live store, scoped stores and TestStore with one counter reducer whose effects
 * answer at once or after a delay. A test sends actions, lets the executors run and moves a manual
 * clock, then compares the state, what observers saw and how many effects still run. A TestStore
 * has its own io_context, so its tests move just the clock and leave the running to send(),
 * receive() and finish().
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "coroutine_harness/runtime_test.hpp"
#include "diagnostics/issue.hpp"
#include "feature_store/effect.hpp"
#include "feature_store/scope.hpp"
#include "feature_store/store.hpp"
#include "feature_store/test_store.hpp"
#include "runtime/runtime.hpp"

namespace {

using feature_store::Effect;
using feature_store::Reducer;
using feature_store::Send;
using namespace std::chrono_literals;

// A counter whose effects answer after a while, as a feature's network calls do.
struct Counter {
  int count = 0;
  std::vector<std::string> log;
  friend bool operator==(const Counter&, const Counter&) = default;
};

struct Increment {
  friend bool operator==(Increment, Increment) = default;
};
struct Fetch {
  int value = 0;                       // what the effect answers
  std::chrono::milliseconds after{0};  // and when
  friend bool operator==(Fetch, Fetch) = default;
};
struct Fetched {
  int value = 0;
  friend bool operator==(Fetched, Fetched) = default;
};
struct FetchTwice {  // an answer fed back at once, then one from a run effect
  friend bool operator==(FetchTwice, FetchTwice) = default;
};
struct Fail {
  friend bool operator==(Fail, Fail) = default;
};
using CounterAction = std::variant<Increment, Fetch, Fetched, FetchTwice, Fail>;

// GoogleTest finds this by argument-dependent lookup, so it must stay in Counter's namespace. One
// failure case below matches the printed text Counter{2}.
void PrintTo(const Counter& c, std::ostream* os) { *os << "Counter{" << c.count << "}"; }

Reducer<Counter, CounterAction> counter_reducer() {
  return [](Counter& state, const CounterAction& action) -> Effect<CounterAction> {
    if (std::holds_alternative<Increment>(action)) {
      ++state.count;
      return Effect<CounterAction>::none();
    }
    if (const auto* fetch = std::get_if<Fetch>(&action)) {
      state.log.push_back("fetch");
      // Copies the Fetch: `action` is a reference that may be gone by the time the effect runs.
      return Effect<CounterAction>::run([f = *fetch](Send<CounterAction> send) -> runtime::Awaitable<void> {
        if (f.after > 0ms) co_await runtime::sleep(f.after);
        send(Fetched{f.value});
      });
    }
    if (const auto* fetched = std::get_if<Fetched>(&action)) {
      state.count = fetched->value;
      return Effect<CounterAction>::none();
    }
    if (std::holds_alternative<FetchTwice>(action)) {
      // Fetched{1} is reduced first although it is listed second, because a fed-back action goes
      // ahead of what run effects send.
      return Effect<CounterAction>::merge({
          Effect<CounterAction>::run([](Send<CounterAction> send) -> runtime::Awaitable<void> {
            send(Fetched{2});
            co_return;
          }),
          Effect<CounterAction>::send(Fetched{1}),
      });
    }
    return Effect<CounterAction>::run([](Send<CounterAction>) -> runtime::Awaitable<void> {
      throw std::runtime_error("no route to host");
      co_return;
    });
  };
}

class StoreTest : public coroutine_harness::RuntimeTest {};

TEST_F(StoreTest, EffectsAnswerThroughTheStoresExecutorInTheOrderSent) {
  feature_store::Store<Counter, CounterAction> store(Counter{}, counter_reducer(), ex(), ex());
  std::vector<int> seen;
  auto observation = store.observe([&](const Counter& c) { seen.push_back(c.count); });

  store.send(Fetch{7, 100ms});
  store.send(Fetch{3, 0ms});
  store.send(Increment{});  // reduced at once; the fetches answer later
  EXPECT_EQ(store.state().count, 1);
  // The 0 ms fetch answers here and takes count from 1 to 3; the 100 ms one, though sent first,
  // waits for the clock and sets 7.
  run();
  EXPECT_EQ(store.state().count, 3);
  advance(100ms);
  EXPECT_EQ(store.state().count, 7);
  EXPECT_EQ(store.running_effects(), 0u);
  // Fetch changes the log, so every action was a change.
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 1, 3, 7}));

  // An action fed back by the reducer is reduced before send() returns, before
  // what a run effect sends.
  store.send(FetchTwice{});
  EXPECT_EQ(store.state().count, 1);
  run();
  EXPECT_EQ(store.state().count, 2);
}

TEST_F(StoreTest, ActionsFromAPoolComeBackOnTheStoresThread) {
  runtime::ThreadPool pool(2);
  std::atomic<int> reduced_elsewhere{0};
  const auto test_thread = std::this_thread::get_id();
  auto reducer = [inner = counter_reducer(), &reduced_elsewhere, test_thread](Counter& s, const CounterAction& a) {
    if (std::this_thread::get_id() != test_thread) ++reduced_elsewhere;
    return inner(s, a);
  };
  feature_store::Store<Counter, CounterAction> store(Counter{}, reducer, ex(), pool.executor());
  for (int i = 1; i <= 20; ++i) store.send(Fetch{i, 0ms});
  EXPECT_TRUE(settle([&] { return store.running_effects() == 0; }));
  EXPECT_EQ(reduced_elsewhere.load(), 0);
  EXPECT_EQ(store.state().log.size(), 20u);
  // Two pool threads may finish in any order, so the last answer can be any of 1 to 20; the log
  // grows as each Fetch is sent, so its size is fixed.
  EXPECT_GE(store.state().count, 1);
}

TEST_F(StoreTest, ACancelledEffectDeliversNothing) {
  // The effect sends at once; its action waits on the store's executor.
  boost::asio::io_context effects;
  feature_store::Store<Counter, CounterAction> store(Counter{}, counter_reducer(), ex(), effects.get_executor());
  auto task = store.send(Fetch{5, 0ms});
  auto later = store.send(Fetch{9, 50ms});
  // Runs just the effects' side: the first effect has sent and the second sleeps, but nothing
  // reaches the reducer before run(), so both are cancelled with their answers outstanding.
  runtime::run_until_idle(effects);
  EXPECT_TRUE(later.is_running());
  task.cancel();
  later.cancel();
  run();
  clock_.advance(50ms);
  runtime::run_until_idle(effects);
  run();
  EXPECT_EQ(store.state().count, 0);
  EXPECT_EQ(store.running_effects(), 0u);
  EXPECT_FALSE(later.is_running());
}

TEST_F(StoreTest, DestroyingTheStoreEndsItsEffects) {
  auto ended = std::make_shared<int>(0);
  {
    feature_store::Store<Counter, CounterAction> store(
        Counter{},
        [ended](Counter&, const CounterAction&) {
          return Effect<CounterAction>::run([ended](Send<CounterAction> send) -> runtime::Awaitable<void> {
            // Lives in the coroutine frame, so its destructor counts the effect's end even when
            // the sleep is cut short and the send is never reached.
            struct Count {
              std::shared_ptr<int> n;
              ~Count() { ++*n; }
            } count{ended};
            co_await runtime::sleep(1h);
            send(Increment{});
          });
        },
        ex(), ex());
    store.send(Increment{});
    run();
    EXPECT_EQ(*ended, 0);
  }
  run();
  // The clock has not moved yet, so the sleep ended because the store went away, not because the
  // hour passed.
  EXPECT_EQ(*ended, 1);
  advance(2h);
}

TEST_F(StoreTest, AFailingEffectIsReportedAndTheStoreGoesOn) {
  diagnostics::IssueCapture issues;
  feature_store::Store<Counter, CounterAction> store(Counter{}, counter_reducer(), ex(), ex());
  store.send(Fail{});
  run();
  EXPECT_EQ(issues.messages(), std::vector<std::string>{"An effect failed: no route to host"});
  store.send(Fetch{4, 0ms});
  run();
  EXPECT_EQ(store.state().count, 4);
}

TEST_F(StoreTest, ASendFromAnObserverIsReducedAfterTheCurrentAction) {
  feature_store::Store<Counter, CounterAction> store(Counter{}, counter_reducer(), ex(), ex());
  std::vector<int> seen;
  auto observation = store.observe([&](const Counter& c) {
    seen.push_back(c.count);
    // At count 1 this sends a second Increment; at count 2 the condition fails, so the exchange
    // stops and `seen` holds 1, 2.
    if (c.count == 1) store.send(Increment{});
  });
  store.send(Increment{});
  EXPECT_EQ(store.state().count, 2);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  observation.reset();
  store.send(Increment{});
  EXPECT_EQ(seen.size(), 2u);
}

// A parent holding a counter as its child feature.
struct Parent {
  Counter child;
  int child_answers = 0;
  friend bool operator==(const Parent&, const Parent&) = default;
};
struct Reset {
  friend bool operator==(Reset, Reset) = default;
};
using ParentAction = std::variant<Reset, CounterAction>;

Reducer<Parent, ParentAction> parent_reducer() {
  // The child reducer changes p.child in place through the returned reference. For a Reset the
  // extractor yields null, as that is not a CounterAction.
  return feature_store::combine<Parent, ParentAction>({
      feature_store::scope<Parent, ParentAction, Counter, CounterAction>(
          [](Parent& p) -> Counter& { return p.child; },
          [](const ParentAction& a) { return std::get_if<CounterAction>(&a); },
          [](CounterAction a) { return ParentAction(std::move(a)); }, counter_reducer()),
      [](Parent& p, const ParentAction& a) -> Effect<ParentAction> {
        // Reset is ruled out first, since std::get<CounterAction> throws when the variant holds a
        // Reset.
        if (std::holds_alternative<Reset>(a)) {
          p = Parent{};
        } else if (std::holds_alternative<Fetched>(std::get<CounterAction>(a))) {
          ++p.child_answers;  // the parent sees what its child's effects sent
        }
        return Effect<ParentAction>::none();
      },
  });
}

TEST_F(StoreTest, AChildRunsOnItsPartAndItsEffectsComeBackThroughTheParent) {
  feature_store::Store<Parent, ParentAction> store(Parent{}, parent_reducer(), ex(), ex());
  feature_store::ScopedStore<Counter, CounterAction> child(
      store, [](const Parent& p) { return p.child; }, [](CounterAction a) { return ParentAction(std::move(a)); });
  std::vector<int> child_seen;
  auto observation = child.observe([&](const Counter& c) { child_seen.push_back(c.count); });

  child.send(Increment{});
  child.send(Fetch{6, 10ms});
  run();
  advance(10ms);
  EXPECT_EQ(child.state().count, 6);
  EXPECT_EQ(store.state().child_answers, 1);
  store.send(Reset{});
  store.send(Reset{});  // changes nothing the child sees
  // Increment gives 1, Fetch changes just the log and gives 1 again, Fetched gives 6 and the first
  // Reset 0; the second Reset leaves the child equal, so the observer is not called.
  EXPECT_EQ(child_seen, (std::vector<int>{1, 1, 6, 0}));
}

// The test store on the counter: a script that holds, then each way one fails.
TEST_F(StoreTest, TheTestStoreFollowsAScriptOfStatesAndAnswers) {
  feature_store::TestStore<Counter, CounterAction> store(Counter{}, counter_reducer());
  store.send(Increment{}, [](Counter& c) { c.count = 1; });
  store.send(FetchTwice{});
  // Fetched{1} and Fetched{2} are both queued by now. The first sets count to the 1 it already has
  // from the Increment, so no change is expected.
  store.receive(Fetched{1});  // fed back at once: first
  store.receive(Fetched{2}, [](Counter& c) { c.count = 2; });
  store.send(Fetch{8, 5ms}, [](Counter& c) { c.log.push_back("fetch"); });
  clock_.advance(5ms);
  store.receive(Fetched{8}, [](Counter& c) { c.count = 8; });
  auto long_running = store.send(Fetch{1, 1h}, [](Counter& c) { c.log.push_back("fetch"); });
  EXPECT_TRUE(long_running.is_running());
  // finish() fails on an effect still running, so the hour-long one is cancelled first. Moving the
  // clock past its hour then checks that no Fetched{1} comes back, as finish() would fail on that
  // too.
  long_running.cancel();
  clock_.advance(1h);
  store.finish();
}

// One way to make the test store fail: `script` must cause exactly one failure, whose text
// contains `message`.
struct TestStoreFailure {
  const char* name;
  std::function<void(feature_store::TestStore<Counter, CounterAction>&)> script;
  const char* message;
};

TEST_F(StoreTest, TheTestStoreFailsOnWhatTheScriptDidNotSay) {
  const std::vector<TestStoreFailure> cases = {
      {"a state change not expected", [](auto& s) { s.send(Increment{}); }, "The state after"},
      {"a wrong expected state", [](auto& s) { s.send(Increment{}, [](Counter& c) { c.count = 2; }); },
       "expected: Counter{2}"},
      {"an unexpected action",
       [](auto& s) {
         s.send(Fetch{3, 0ms}, [](Counter& c) { c.log.push_back("fetch"); });
         // The mismatch is reported, but the action that did come, Fetched{3}, is still reduced;
         // expecting count 3 keeps the state check from adding a second failure.
         s.receive(Fetched{4}, [](Counter& c) { c.count = 3; });
       },
       "Received an unexpected action"},
      {"no action came back", [](auto& s) { s.receive(Fetched{4}); }, "no action came back"},
      {"an answer left unreceived",
       [](auto& s) {
         s.send(Fetch{3, 0ms}, [](Counter& c) { c.log.push_back("fetch"); });
         // Finishing here marks the store finished, so its destructor does not run the checks
         // again.
         s.finish();
       },
       "were not asserted"},
      {"a send before the answers were received",
       [](auto& s) {
         s.send(FetchTwice{});
         // Still reduced after the failure, taking count from 0 to 1, since neither Fetched has
         // been reduced. skip_received() then empties the queue so that the destructor's finish()
         // has nothing to report.
         s.send(Increment{}, [](Counter& c) { c.count = 1; });
         s.skip_received();
       },
       "Must handle 2 received action"},
      {"an effect still running",
       [](auto& s) {
         s.send(Fetch{3, 1h}, [](Counter& c) { c.log.push_back("fetch"); });
         s.finish();
       },
       "still run at the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto play = [&c] {
      feature_store::TestStore<Counter, CounterAction> store(Counter{}, counter_reducer());
      c.script(store);
    };
    // Passes only on exactly one non-fatal failure containing the message. The store is created
    // and destroyed inside play(), so a failure from its destructor counts too; the lambda also
    // keeps the template's comma out of the macro argument.
    EXPECT_NONFATAL_FAILURE(play(), c.message);
  }
}

}  // namespace
