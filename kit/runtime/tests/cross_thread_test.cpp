// Types meant to be shared across threads, used from a pool while another thread acts on them.
#include <atomic>
#include <thread>
#include <vector>

#include "test_support.hpp"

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

}  // namespace
}  // namespace runtime
