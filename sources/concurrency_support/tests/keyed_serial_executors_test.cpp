/*
 * Checks two executors that run operations with the same key one after another and those with
 * different keys side by side. Gated operations write their start and end to a log, so its order
 * shows what ran when, and hasLane shows that a key's state goes away with its last operation. The
 * executors differ on cancellation: a waiter of the operation executor leaves the queue at once,
 * while one of the resource executor keeps its place and its operation still runs. A shared stress
 * routine puts both under load from several threads.
 */
#include "concurrency_support/keyed_serial_executors.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "concurrency_support/one_shot_continuation.hpp"
#include "coroutine_harness/coroutine_harness.hpp"

namespace concurrency_support {
namespace {

namespace asio = boost::asio;
using runtime::run_until_idle;
using coroutine_harness::start;

// An operation that logs its start, waits for its gate, then logs its end.
struct Gate {
  // Copies of a Gate share this continuation, so the test can open the gate through its own copy
  // while the operation waits on another.
  std::shared_ptr<OneShotContinuation<int>> open = std::make_shared<OneShotContinuation<int>>();
};

// Name and gate are taken by value because the coroutine may start long after the call that made
// it. The log is only pointed to and must outlive the operation.
asio::awaitable<int> gated(std::vector<std::string>* log, std::string name, Gate gate) {
  log->push_back(name + "+");
  const int v = co_await gate.open->wait();
  log->push_back(name + "-");
  co_return v;
}

TEST(KeyedSerialOperationExecutorTest, SameKeyInOrderOtherKeysSideBySide) {
  asio::io_context io;
  KeyedSerialOperationExecutor<std::string> executor;
  std::vector<std::string> log;
  Gate a, b, c, other;
  auto ra = start(io, executor.run(std::string("k"), [&] { return gated(&log, "a", a); }));
  auto rb = start(io, executor.run(std::string("k"), [&] { return gated(&log, "b", b); }));
  auto rc = start(io, executor.run(std::string("k"), [&] { return gated(&log, "c", c); }));
  auto ro = start(io, executor.run(std::string("other"), [&] { return gated(&log, "o", other); }));
  run_until_idle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "o+"}));
  // b and c are counted; a, which is already running, is not.
  EXPECT_EQ(executor.waitingCount("k"), 2u);
  c.open->resume(3);  // c waits its turn even when its gate is open
  b.open->resume(2);
  run_until_idle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "o+"}));
  a.open->resume(1);
  other.open->resume(9);
  run_until_idle(io);
  // Opening both gates queues the ends of a and o before b is released, so "o-" precedes "b+". The
  // gates of b and c are already open, so each of them starts and ends without a pause.
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "o+", "a-", "o-", "b+", "b-", "c+", "c-"}));
  EXPECT_EQ(ra.get(), 1);
  EXPECT_EQ(rb.get(), 2);
  EXPECT_EQ(rc.get(), 3);
  EXPECT_EQ(ro.get(), 9);
  EXPECT_FALSE(executor.hasLane("k"));
  EXPECT_FALSE(executor.hasLane("other"));
}

TEST(KeyedSerialOperationExecutorTest, ErrorsReachTheCallerAndTheNextGoesOn) {
  asio::io_context io;
  KeyedSerialOperationExecutor<int> executor;
  // The unreachable co_return makes this lambda a coroutine. Without it the exception would come
  // from calling the lambda, not from awaiting the operation.
  auto failing = start(io, executor.run(1, []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }));
  auto next = start(io, executor.run(1, []() -> asio::awaitable<int> { co_return 5; }));
  run_until_idle(io);
  EXPECT_THROW(failing.get(), std::runtime_error);
  EXPECT_EQ(next.get(), 5);
  EXPECT_FALSE(executor.hasLane(1));
}

TEST(KeyedSerialOperationExecutorTest, CancelledWaiterLeavesPromptlyAndOrderIsKept) {
  asio::io_context io;
  KeyedSerialOperationExecutor<int> executor;
  std::vector<std::string> log;
  Gate a, b, c;
  bool b_ran = false;
  auto ra = start(io, executor.run(1, [&] { return gated(&log, "a", a); }));
  // The flag is set when the executor calls this function, so b_ran staying false shows that a
  // cancelled waiter's operation is not even created.
  auto rb = start(io, executor.run(1, [&] {
    b_ran = true;
    return gated(&log, "b", b);
  }));
  auto rc = start(io, executor.run(1, [&] { return gated(&log, "c", c); }));
  run_until_idle(io);
  rb.cancel();
  run_until_idle(io);
  EXPECT_TRUE(rb.cancelled());
  // Two were waiting; b has left while a is still running, so only c remains.
  EXPECT_EQ(executor.waitingCount(1), 1u);
  a.open->resume(1);
  c.open->resume(3);
  run_until_idle(io);
  EXPECT_FALSE(b_ran);
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "c+", "c-"}));
  EXPECT_EQ(rc.get(), 3);
  EXPECT_FALSE(executor.hasLane(1));
}

TEST(KeyedSerialOperationExecutorTest, AlreadyCancelledCallerCreatesNoLane) {
  asio::io_context io;
  KeyedSerialOperationExecutor<int> executor;
  bool ran = false;
  auto r = start(io, coroutine_harness::after_cancellation(executor.run(1, [&]() -> asio::awaitable<int> {
                   ran = true;
                   co_return 1;
                 })));
  run_until_idle(io);
  r.cancel();
  run_until_idle(io);
  EXPECT_TRUE(r.cancelled());
  EXPECT_FALSE(ran);
  EXPECT_FALSE(executor.hasLane(1));
}

TEST(KeyedSerialOperationExecutorTest, SharedKeySerialisesEverything) {
  asio::io_context io;
  KeyedSerialOperationExecutor<SerialOperationExecutorKey> executor;
  std::vector<std::string> log;
  Gate a, b;
  // No key is passed here, so all such calls fall under one shared key: b waits for a although its
  // gate opens first.
  auto ra = start(io, executor.run([&] { return gated(&log, "a", a); }));
  auto rb = start(io, executor.run([&] { return gated(&log, "b", b); }));
  run_until_idle(io);
  b.open->resume(2);
  run_until_idle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"a+"}));
  a.open->resume(1);
  run_until_idle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "b+", "b-"}));
}

// Many threads submit under a few keys at once: within each key no two
// operations overlap and every operation runs once, in submission order per
// submitting coroutine.
template <class Executor, class Submit>
void stress(Submit submit) {
  // Each key receives 4 * 200 = 800 operations, 2400 over the three keys.
  constexpr int kKeys = 3;
  constexpr int kPerKeyPerThread = 200;
  constexpr int kThreads = 4;
  asio::thread_pool pool(kThreads);
  Executor executor;
  std::mutex mutex;
  std::map<int, std::vector<std::pair<int, int>>> runs;  // key -> (thread, sequence)
  std::atomic<int> active[kKeys] = {};
  std::atomic<int> overlaps{0};
  std::atomic<int> finished{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop moves on while the coroutines run; the rest is
    // captured by reference and must stay alive until the pool is joined.
    asio::co_spawn(
        asio::make_strand(pool),
        [&, t]() -> asio::awaitable<void> {
          for (int i = 0; i < kPerKeyPerThread; ++i) {
            for (int key = 0; key < kKeys; ++key) {
              // Each submission is awaited before the next one is made, so under one key the
              // sequence numbers of a submitter have to appear in rising order.
              co_await submit(executor, key, [&, key, t, i]() -> asio::awaitable<void> {
                // fetch_add returns the count before the increment, so anything but 0 means that
                // another operation of this key is still inside.
                if (active[key].fetch_add(1) != 0) overlaps.fetch_add(1);
                {
                  std::lock_guard lock(mutex);
                  runs[key].emplace_back(t, i);
                }
                // Suspending in the middle of the operation gives other threads a chance to enter
                // it, so a missing exclusion would show up as an overlap.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                active[key].fetch_sub(1);
              });
            }
          }
          finished.fetch_add(1);
        },
        asio::detached);
  }
  // After join() no coroutine is running, so the results can be read without the mutex.
  pool.join();
  // detached drops exceptions, so a coroutine that failed would show only as a count below 4.
  EXPECT_EQ(finished.load(), kThreads);
  EXPECT_EQ(overlaps.load(), 0);
  for (int key = 0; key < kKeys; ++key) {
    ASSERT_EQ(runs[key].size(), static_cast<std::size_t>(kThreads * kPerKeyPerThread));
    std::vector<int> last(kThreads, -1);
    for (auto [t, i] : runs[key]) {
      // Submitters may interleave, but each one's numbers must run 0, 1, 2 and so on; starting
      // from -1 makes 0 the first one expected. A gap, a repeat or a swap fails here.
      EXPECT_EQ(i, last[t] + 1);
      last[t] = i;
    }
  }
}

TEST(KeyedSerialExecutorsStressTest, OperationExecutorKeepsPerKeyOrderUnderConcurrency) {
  stress<KeyedSerialOperationExecutor<int>>([](auto& executor, int key, auto op) -> asio::awaitable<void> {
    co_await executor.run(key, std::move(op));
  });
}

TEST(KeyedSerialExecutorsStressTest, ResourceExecutorKeepsPerKeyOrderUnderConcurrency) {
  stress<KeyedSerialResourceExecutor<int>>([](auto& executor, int key, auto op) -> asio::awaitable<void> {
    co_await executor.run(key, std::move(op));
  });
}

// The resource executor is given operations without a result, so the gate's value is dropped.
asio::awaitable<void> gated_void(std::vector<std::string>* log, std::string name, Gate gate) {
  co_await gated(log, std::move(name), gate);
}

TEST(KeyedSerialResourceExecutorTest, InTurnAcrossKeysAndLaneRemoved) {
  asio::io_context io;
  KeyedSerialResourceExecutor<int> executor;
  std::vector<std::string> log;
  Gate a, b, c, other;
  auto ra = start(io, executor.run(1, [&] { return gated_void(&log, "a", a); }));
  auto rb = start(io, executor.run(1, [&] { return gated_void(&log, "b", b); }));
  auto rc = start(io, executor.run(1, [&] { return gated_void(&log, "c", c); }));
  auto ro = start(io, executor.run(2, [&] { return gated_void(&log, "o", other); }));
  run_until_idle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "o+"}));
  a.open->resume(0);
  run_until_idle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "o+", "a-", "b+"}));
  EXPECT_TRUE(ra.done());
  b.open->resume(0);
  c.open->resume(0);
  run_until_idle(io);
  EXPECT_TRUE(rc.done());
  EXPECT_FALSE(executor.hasLane(1));
  EXPECT_TRUE(executor.hasLane(2));  // an operation that never ends blocks its key only
  EXPECT_FALSE(ro.done());
  // Lane 1 was removed above, so this call also shows that a key can be used again afterwards.
  auto again = start(io, executor.run(1, []() -> asio::awaitable<void> { co_return; }));
  run_until_idle(io);
  EXPECT_TRUE(again.done());
  // Ends the last operation while the log and the executor it uses still exist.
  other.open->resume(0);
  run_until_idle(io);
}

TEST(KeyedSerialResourceExecutorTest, CancelledWaiterKeepsItsPlaceAndReturnsOnlyWhenDone) {
  asio::io_context io;
  KeyedSerialResourceExecutor<int> executor;
  std::vector<std::string> log;
  Gate a, b;
  auto ra = start(io, executor.run(1, [&] { return gated_void(&log, "a", a); }));
  auto rb = start(io, executor.run(1, [&] { return gated_void(&log, "b", b); }));
  run_until_idle(io);
  rb.cancel();
  run_until_idle(io);
  EXPECT_FALSE(rb.done());
  a.open->resume(0);
  run_until_idle(io);
  // "b+" appears although b was cancelled while waiting: it kept its turn, and its caller returns
  // only after "b-".
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "b+"}));
  EXPECT_FALSE(rb.done());
  rb.cancel();  // cancelling again while its operation runs changes nothing
  run_until_idle(io);
  EXPECT_FALSE(rb.done());
  b.open->resume(0);
  run_until_idle(io);
  EXPECT_TRUE(rb.done());
  // The cancellation does not surface as an error, since the operation ran to its end.
  EXPECT_FALSE(rb.failed());
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "b+", "b-"}));
}

}  // namespace
}  // namespace concurrency_support
