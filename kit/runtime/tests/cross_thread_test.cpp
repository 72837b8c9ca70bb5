// Types meant to be shared across threads, used from a pool while another thread acts on them.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "coroutine_harness/runtime_test.hpp"

namespace runtime {
namespace {

TEST(CrossThreadTest, AbortFromAnotherThreadRacingWithProgressEndsEveryTask) {
  ThreadPool pool(4);
  auto [tx, rx] = channel<int>(4);
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 16; ++i) {
    tasks.push_back(spawn(pool.executor(), [](Sender<int> s) -> Awaitable<void> {
      for (int k = 0; k < 1000; ++k) co_await s.send(k);
    }(tx)));
  }
  tx = Sender<int>();
  SingleThreadRuntime consumer;
  auto drain = spawn(consumer.executor(), [](Receiver<int> r) -> Awaitable<long> {
    long n = 0;
    while (co_await r.recv()) ++n;
    co_return n;
  }(std::move(rx)));
  // Abort every other producer from this thread while they run.
  for (std::size_t i = 0; i < tasks.size(); i += 2) tasks[i].abort();
  long received =
      consumer.block_on([](Task<long>* d) -> Awaitable<long> { co_return co_await d->join(); }(&drain));
  std::vector<JoinResult<void>> ends;
  consumer.block_on([](std::vector<Task<void>>* ts, std::vector<JoinResult<void>>* out) -> Awaitable<void> {
    for (auto& t : *ts) out->push_back(co_await t.wait());
  }(&tasks, &ends));
  long expected = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    if (i % 2 == 1) {
      EXPECT_TRUE(ends[i].completed());
    } else {
      EXPECT_TRUE(ends[i].completed() || ends[i].cancelled());
    }
  }
  // Every completed producer delivered all of its values; aborted ones some prefix.
  for (auto& e : ends) {
    if (e.completed()) expected += 1000;
  }
  EXPECT_GE(received, expected);
  EXPECT_LE(received, 16 * 1000);
}

// A coroutine spawned on a strand of a pool, as a program's own coroutines are: each timeout's
// operation is answered from another thread of the pool (as an engine's answer is), so the
// operation's end and the cancelled sleep's end reach the select on different threads. Spawned on
// the pool's own executor instead, rounds crashed or never ended; on the strand every round ends.
TEST(CrossThreadTest, TimeoutsAnsweredFromOtherThreadsOfAPoolEndEveryRoundOnAStrandOfIt) {
  ThreadPool pool(4);
  constexpr int kChains = 8;
  constexpr int kRounds = 300;
  auto answered_elsewhere = [](Executor pool_ex, int round) -> Awaitable<int> {
    co_await boost::asio::post(pool_ex, boost::asio::use_awaitable);
    if (round % 2 == 1) throw std::runtime_error("refused");
    co_return round;
  };
  auto chain = [&answered_elsewhere](Executor pool_ex) -> Awaitable<int> {
    int ended = 0;
    for (int round = 0; round < kRounds; ++round) {
      try {
        auto bounded = timeout(std::chrono::hours(1), answered_elsewhere(pool_ex, round));
        const int value = co_await std::move(bounded);
        if (value == round) ++ended;
      } catch (const std::runtime_error&) {
        ++ended;
      }
    }
    co_return ended;
  };
  std::vector<std::future<int>> ends;
  for (int i = 0; i < kChains; ++i) {
    auto promise = std::make_shared<std::promise<int>>();
    ends.push_back(promise->get_future());
    boost::asio::co_spawn(serialised(pool.executor()), chain(pool.executor()),
                          [promise](std::exception_ptr e, int ended) {
                            if (e) {
                              promise->set_exception(e);
                            } else {
                              promise->set_value(ended);
                            }
                          });
  }
  for (auto& e : ends) EXPECT_EQ(e.get(), kRounds);
}

TEST(CrossThreadTest, WatchSentFromManyThreadsEndsAtTheLastVersion) {
  auto [tx, rx] = watch<int>(0);
  std::atomic<int> next{1};
  SingleThreadRuntime observer;
  auto watcher = spawn(observer.executor(), [](WatchReceiver<int> r) -> Awaitable<int> {
    int wakes = 0;
    while (co_await r.changed()) ++wakes;
    co_return wakes;
  }(rx));
  // One sender, many threads taking turns through a mutex (the sender itself is one owner).
  std::mutex m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 250; ++k) {
        std::lock_guard lock(m);
        tx.send(next.fetch_add(1));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(tx.version(), 1000u);
  EXPECT_EQ(rx.get(), 1000);
  { auto dropped = std::move(tx); }
  int wakes =
      observer.block_on([](Task<int>* w) -> Awaitable<int> { co_return co_await w->join(); }(&watcher));
  EXPECT_GE(wakes, 1);
  EXPECT_LE(wakes, 1000);
}

TEST(CrossThreadTest, BroadcastFromAThreadReachesAReceiverOnTheRuntime) {
  auto [tx, rx] = broadcast<int>(1024);
  SingleThreadRuntime rt;
  auto reader = spawn(rt.executor(), [](BroadcastReceiver<int> r) -> Awaitable<long> {
    long sum = 0;
    for (;;) {
      auto x = co_await r.recv();
      if (x.closed()) break;
      if (x.has_value()) sum += *x.value;
    }
    co_return sum;
  }(std::move(rx)));
  std::thread sender([s = std::move(tx)]() mutable {
    for (int i = 1; i <= 1000; ++i) s.send(i);
  });
  sender.join();
  long sum = rt.block_on([](Task<long>* r) -> Awaitable<long> { co_return co_await r->join(); }(&reader));
  EXPECT_EQ(sum, 1000L * 1001 / 2);
}

// Each change sent from another thread must wake a receiver parked on an executor run by a
// different thread: the sender waits for every change to be seen before making the next one.
// The real-time limit only keeps a lost wake-up from hanging the suite.
enum class WaiterHost {
  SingleThreadRuntime,
  IoContextThread,            // one-thread io_context kept running by a work guard
  IoContextThreadUnguarded,  // io_context whose run() only has the waiting task to keep it going
};
enum class SendFrom { PlainThread, PoolTask };
enum class ReceiverKind { Direct, Mapped, Joined };

struct WatchWakeCase {
  WaiterHost host;
  SendFrom from;
  ReceiverKind kind;
};

class WatchCrossThreadWakeTest : public ::testing::TestWithParam<WatchWakeCase> {};

// What the waiter has seen, readable from the sending thread.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  int last = 0;
  bool ended = false;

  void record(int v) {
    std::lock_guard lock(m);
    last = v;
    cv.notify_all();
  }
  void end() {
    std::lock_guard lock(m);
    ended = true;
    cv.notify_all();
  }
  // True once the waiter saw `v`; false after the (generous) failure limit.
  bool wait_for_value(int v) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return last >= v; });
  }
  bool wait_for_end() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return ended; });
  }
};

TEST_P(WatchCrossThreadWakeTest, EveryChangeWakesTheWaiter) {
  constexpr int kChanges = 200;
  const auto c = GetParam();
  auto [tx, rx] = watch<int>(0);
  WatchReceiver<int> observed = rx;
  WatchSender<int> other_tx;
  if (c.kind == ReceiverKind::Mapped) observed = rx.map([](const int& v) { return v * 1; });
  WatchReceiver<std::tuple<int, int>> joined;
  if (c.kind == ReceiverKind::Joined) {
    auto [otx, orx] = watch<int>(0);
    other_tx = std::move(otx);
    joined = join(rx, orx);
  }

  std::optional<SingleThreadRuntime> rt;
  boost::asio::io_context io{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  if (c.host == WaiterHost::IoContextThread) guard.emplace(io.get_executor());
  std::thread io_thread;
  Executor ex = io.get_executor();
  if (c.host == WaiterHost::SingleThreadRuntime) {
    rt.emplace();
    ex = rt->executor();
  }

  Seen seen;
  Task<void> waiter;
  if (c.kind == ReceiverKind::Joined) {
    waiter = spawn(ex, [](WatchReceiver<std::tuple<int, int>> r, Seen* s) -> Awaitable<void> {
      for (int k = 0; k < kChanges; ++k) {
        if (!co_await r.changed()) break;
        s->record(std::get<0>(r.get()));
      }
      s->end();
    }(joined, &seen));
  } else {
    waiter = spawn(ex, [](WatchReceiver<int> r, Seen* s) -> Awaitable<void> {
      for (int k = 0; k < kChanges; ++k) {
        if (!co_await r.changed()) break;
        s->record(r.get());
      }
      s->end();
    }(observed, &seen));
  }
  if (!rt) io_thread = std::thread([&io] { io.run(); });

  // The sender: one change at a time, each seen before the next is made.
  std::atomic<int> confirmed{0};
  auto send_all = [&tx = tx, &seen, &confirmed] {
    for (int v = 1; v <= kChanges; ++v) {
      tx.send(v);
      if (!seen.wait_for_value(v)) return;
      confirmed = v;
    }
  };
  std::optional<ThreadPool> pool;
  if (c.from == SendFrom::PlainThread) {
    std::thread(send_all).join();
  } else {
    pool.emplace(2);
    std::promise<void> done;
    boost::asio::post(pool->executor(), [&] {
      send_all();
      done.set_value();
    });
    done.get_future().get();
  }
  EXPECT_EQ(confirmed.load(), kChanges) << "a change made from another thread woke nobody";
  EXPECT_TRUE(seen.wait_for_end());

  // Tear down even after a lost wake-up: closing, aborting, then stopping the waiter's thread.
  { auto dropped = std::move(tx); }
  { auto dropped = std::move(other_tx); }
  waiter.abort();
  if (rt) rt->stop();
  guard.reset();
  io.stop();
  if (io_thread.joinable()) io_thread.join();
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, WatchCrossThreadWakeTest,
    ::testing::Values(
        WatchWakeCase{WaiterHost::SingleThreadRuntime, SendFrom::PlainThread, ReceiverKind::Direct},
        WatchWakeCase{WaiterHost::SingleThreadRuntime, SendFrom::PoolTask, ReceiverKind::Direct},
        WatchWakeCase{WaiterHost::IoContextThread, SendFrom::PlainThread, ReceiverKind::Direct},
        WatchWakeCase{WaiterHost::IoContextThread, SendFrom::PoolTask, ReceiverKind::Direct},
        WatchWakeCase{WaiterHost::SingleThreadRuntime, SendFrom::PlainThread, ReceiverKind::Mapped},
        WatchWakeCase{WaiterHost::IoContextThread, SendFrom::PoolTask, ReceiverKind::Mapped},
        WatchWakeCase{WaiterHost::SingleThreadRuntime, SendFrom::PoolTask, ReceiverKind::Joined},
        WatchWakeCase{WaiterHost::IoContextThread, SendFrom::PlainThread, ReceiverKind::Joined},
        WatchWakeCase{WaiterHost::IoContextThreadUnguarded, SendFrom::PlainThread, ReceiverKind::Direct},
        WatchWakeCase{WaiterHost::IoContextThreadUnguarded, SendFrom::PoolTask, ReceiverKind::Mapped}));

}  // namespace
}  // namespace runtime
