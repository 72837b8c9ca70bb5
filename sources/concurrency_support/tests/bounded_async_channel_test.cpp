/*
 * Checks the bounded channel's cost accounting, its waiting rules and its failures. The
 * single-threaded tests start coroutines on a local io_context and move them only by running it,
 * so the state between two runs can be inspected and a cancellation placed at an exact step. The
 * last test instead runs producers on threads of their own against one consumer. A yield over the
 * capacity fails the channel, while a send first waits until the occupied cost is below its limit.
 */
#include "concurrency_support/bounded_async_channel.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "coroutine_harness/coroutine_harness.hpp"

namespace concurrency_support {
namespace {

using runtime::run_until_idle;
using coroutine_harness::start;
using Channel = BoundedAsyncChannel<std::string>;

// Gives nothing for a null pointer or a foreign exception, so comparing the result with an
// expected error fails the test instead of throwing out of it.
std::optional<BoundedAsyncChannelError> channel_error(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const BoundedAsyncChannelError& error) {
    return error;
  } catch (...) {
  }
  return std::nullopt;
}

TEST(BoundedAsyncChannelTest, ErrorTexts) {
  EXPECT_EQ(BoundedAsyncChannelError::capacityExceeded(10).errorDescription(),
            "The asynchronous channel exceeded its capacity of 10.");
  EXPECT_EQ(std::string(BoundedAsyncChannelError::multipleConsumers().what()),
            "The asynchronous channel supports only one consumer.");
  EXPECT_EQ(BoundedAsyncChannelError::capacityExceeded(10), BoundedAsyncChannelError::capacityExceeded(10));
  EXPECT_NE(BoundedAsyncChannelError::capacityExceeded(10), BoundedAsyncChannelError::capacityExceeded(11));
}

// 6 + 5 = 11 is over 10, so "b" fails the channel. "c" would fit at 6 + 1 = 7, so its refusal
// shows that the failure lasts. "a" was accepted earlier and is still delivered before the error.
TEST(BoundedAsyncChannelTest, SumOverCapacityFailsTheChannelAfterTheBufferedElements) {
  boost::asio::io_context io;
  Channel channel(10);
  EXPECT_TRUE(channel.yield("a", 6));
  EXPECT_FALSE(channel.yield("b", 5));
  EXPECT_FALSE(channel.yield("c", 1));  // refused: failed
  auto first = start(io, channel.next());
  run_until_idle(io);
  EXPECT_EQ(first.get(), "a");
  auto second = start(io, channel.next());
  run_until_idle(io);
  EXPECT_EQ(channel_error(second.error()), BoundedAsyncChannelError::capacityExceeded(10));
  // Every later read fails the same way.
  auto third = start(io, channel.next());
  run_until_idle(io);
  EXPECT_EQ(channel_error(third.error()), BoundedAsyncChannelError::capacityExceeded(10));
}

// A cost of 11 cannot fit even an empty channel of 10, and a consumer that is already waiting gets
// the error rather than the element.
TEST(BoundedAsyncChannelTest, SingleCostOverCapacityFailsAndReachesTheWaitingConsumer) {
  boost::asio::io_context io;
  Channel channel(10);
  auto consumer = start(io, channel.next());
  run_until_idle(io);
  ASSERT_FALSE(consumer.done());
  EXPECT_FALSE(channel.yield("x", 11));
  run_until_idle(io);
  EXPECT_EQ(channel_error(consumer.error()), BoundedAsyncChannelError::capacityExceeded(10));
  // After the failure a send returns false at once.
  auto send = start(io, channel.send("y", 1, 5));
  run_until_idle(io);
  EXPECT_FALSE(send.get());
}

// A cost equal to the capacity is accepted. The occupied cost is read before the consumer resumes,
// so 0 shows that the element did not stay in the buffer.
TEST(BoundedAsyncChannelTest, WaitingConsumerTakesTheElementDirectly) {
  boost::asio::io_context io;
  Channel channel(10);
  auto consumer = start(io, channel.next());
  run_until_idle(io);
  EXPECT_TRUE(channel.yield("x", 10));
  EXPECT_EQ(channel.occupiedCapacity(), 0);
  run_until_idle(io);
  EXPECT_EQ(consumer.get(), "x");
}

// The limit is exclusive: 1 occupied against a limit of 1 keeps the send waiting, and reading
// "first" brings the cost to 0 and releases it.
TEST(BoundedAsyncChannelTest, SendWaitsBelowItsLimit) {
  boost::asio::io_context io;
  Channel channel(10);
  ASSERT_TRUE(channel.yield("first", 1));
  auto send = start(io, channel.send("second", 1, 1));
  run_until_idle(io);
  EXPECT_FALSE(send.done());
  auto read = start(io, channel.next());
  run_until_idle(io);
  EXPECT_EQ(read.get(), "first");
  EXPECT_TRUE(send.get());
  auto read2 = start(io, channel.next());
  run_until_idle(io);
  EXPECT_EQ(read2.get(), "second");
}

// Reading "big" takes the cost from 8 to 4, below the limit of 5, and releases all three sends at
// once. They are not held back again as each adds its cost: p1 makes 7, p2 makes 10, and p3 would
// make 13, over the capacity.
TEST(BoundedAsyncChannelTest, ProducersReleasedTogetherAndTheLastOverflows) {
  boost::asio::io_context io;
  Channel channel(10);
  ASSERT_TRUE(channel.yield("big", 4));
  ASSERT_TRUE(channel.yield("rest", 4));
  EXPECT_EQ(channel.occupiedCapacity(), 8);
  auto p1 = start(io, channel.send("p1", 3, 5));
  auto p2 = start(io, channel.send("p2", 3, 5));
  auto p3 = start(io, channel.send("p3", 3, 5));
  run_until_idle(io);
  EXPECT_FALSE(p1.done() || p2.done() || p3.done());
  auto read = start(io, channel.next());
  run_until_idle(io);
  EXPECT_EQ(read.get(), "big");
  EXPECT_TRUE(p1.get());
  EXPECT_TRUE(p2.get());
  EXPECT_FALSE(p3.get());  // occupied 10: the third overflows and fails the channel
  EXPECT_EQ(channel.occupiedCapacity(), 10);
  std::vector<std::string> drained;
  for (int i = 0; i < 3; ++i) {
    auto r = start(io, channel.next());
    run_until_idle(io);
    drained.push_back(r.get().value());
  }
  EXPECT_EQ(drained, (std::vector<std::string>{"rest", "p1", "p2"}));
  auto last = start(io, channel.next());
  run_until_idle(io);
  EXPECT_EQ(channel_error(last.error()), BoundedAsyncChannelError::capacityExceeded(10));
}

TEST(BoundedAsyncChannelTest, SecondConsumerIsRefused) {
  boost::asio::io_context io;
  Channel channel(4);
  auto first = start(io, channel.next());
  auto second = start(io, channel.next());
  run_until_idle(io);
  EXPECT_EQ(channel_error(second.error()), BoundedAsyncChannelError::multipleConsumers());
  EXPECT_FALSE(first.done());
  channel.yield("x", 1);
  run_until_idle(io);
  EXPECT_EQ(first.get(), "x");
}

TEST(BoundedAsyncChannelTest, CancellationOfConsumerAndProducer) {
  boost::asio::io_context io;
  Channel channel(4);
  // A cancelled consumer leaves the buffer alone.
  ASSERT_TRUE(channel.yield("kept", 1));
  auto read = start(io, coroutine_harness::after_cancellation(channel.next()));
  run_until_idle(io);
  read.cancel();  // the read then starts in a cancelled task
  run_until_idle(io);
  EXPECT_TRUE(read.cancelled());
  EXPECT_EQ(channel.occupiedCapacity(), 1);

  // A suspended consumer that is cancelled throws; the next read works.
  auto drain = start(io, channel.next());
  run_until_idle(io);
  EXPECT_EQ(drain.get(), "kept");
  auto waiting = start(io, channel.next());
  run_until_idle(io);
  waiting.cancel();
  run_until_idle(io);
  EXPECT_TRUE(waiting.cancelled());
  ASSERT_TRUE(channel.yield("after", 1));
  auto again = start(io, channel.next());
  run_until_idle(io);
  EXPECT_EQ(again.get(), "after");

  // A suspended send that is cancelled returns false; its element never arrives.
  ASSERT_TRUE(channel.yield("filler", 2));
  auto send = start(io, channel.send("dropped", 1, 1));
  run_until_idle(io);
  send.cancel();
  run_until_idle(io);
  EXPECT_FALSE(send.get());
  auto r = start(io, channel.next());
  run_until_idle(io);
  EXPECT_EQ(r.get(), "filler");
  EXPECT_EQ(channel.occupiedCapacity(), 0);

  // A send already released with true goes on to add, even if cancelled now.
  ASSERT_TRUE(channel.yield("filler2", 2));
  auto released = start(io, channel.send("goes", 1, 1));
  run_until_idle(io);
  auto r2 = start(io, channel.next());
  // A context that ran out of work is stopped, and run_one would return at once without running
  // anything, so the loop below would not end.
  io.restart();
  // Run until the producer has been released but not yet resumed, then cancel.
  while (channel.occupiedCapacity() != 0) io.run_one();
  // At 0 occupied the read has taken "filler2" and released the send, whose coroutine has yet to
  // add "goes".
  released.cancel();
  run_until_idle(io);
  EXPECT_EQ(r2.get(), "filler2");
  EXPECT_TRUE(released.get());
  auto r3 = start(io, channel.next());
  run_until_idle(io);
  EXPECT_EQ(r3.get(), "goes");
}

// A consumer whose cancellation is on its way when an element is handed to it returns the
// element: it left the buffer on the way to that consumer and would otherwise be lost.
TEST(BoundedAsyncChannelTest, AnElementHandedBeforeTheCancellationIsReturned) {
  boost::asio::io_context io;
  Channel channel(4);
  auto waiting = start(io, channel.next());
  run_until_idle(io);
  // The context does not run between the cancel and the yield, so the consumer has not resumed yet
  // when the element is handed over.
  waiting.cancel();
  ASSERT_TRUE(channel.yield("handed", 1));
  run_until_idle(io);
  EXPECT_EQ(waiting.get(), "handed");
  EXPECT_EQ(channel.occupiedCapacity(), 0);
  // The channel takes a consumer again.
  auto next = start(io, channel.next());
  run_until_idle(io);
  ASSERT_TRUE(channel.yield("after", 1));
  run_until_idle(io);
  EXPECT_EQ(next.get(), "after");
}

// A batch takes what is there, up to its limit, and waits only when the channel is empty: five
// elements come out as 3 and 2, and a single late one ends the wait.
TEST(BoundedAsyncChannelTest, Batches) {
  boost::asio::io_context io;
  Channel channel(100);
  for (const char* s : {"1", "2", "3", "4", "5"}) channel.yield(s, 1);
  auto batch = start(io, channel.nextBatch(3));
  run_until_idle(io);
  EXPECT_EQ(batch.get(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(channel.occupiedCapacity(), 2);
  auto rest = start(io, channel.nextBatch(3));
  run_until_idle(io);
  EXPECT_EQ(rest.get(), (std::vector<std::string>{"4", "5"}));

  channel.yield("single", 1);
  auto one = start(io, channel.nextBatch(3));
  run_until_idle(io);
  EXPECT_EQ(one.get(), (std::vector<std::string>{"single"}));

  auto waiting = start(io, channel.nextBatch(3));
  run_until_idle(io);
  EXPECT_FALSE(waiting.done());
  channel.yield("late", 1);
  run_until_idle(io);
  EXPECT_EQ(waiting.get(), (std::vector<std::string>{"late"}));
}

// Each send costs 1 and waits for less than 32 occupied, so even four sends released together at
// 31 reach only 35 of 64, and no refusal is expected.
TEST(BoundedAsyncChannelTest, ManyProducersOnManyThreadsLoseAndDuplicateNothing) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  boost::asio::io_context consumer_io;
  BoundedAsyncChannel<int> channel(64);

  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      boost::asio::io_context io;
      // The lambda captures nothing: its temporary is gone once this statement ends, while the
      // coroutine lives on, so what it needs is passed as parameters kept in the coroutine frame.
      auto done = start(
          io,
          [](BoundedAsyncChannel<int> c, int base, std::atomic<int>* bad) -> boost::asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) {
              if (!co_await c.send(base + i, 1, 32)) bad->fetch_add(1);
            }
          }(channel, p * kEach, &refused));
      // Sends can be released from the consumer's thread, so the loop keeps polling; restart lets
      // a context that ran out of work run again.
      for (int round = 0; round < 10'000'000 && !done.done(); ++round) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(5));
      }
    });
  }
  std::set<int> seen;
  int duplicates = 0;
  auto consumer =
      start(consumer_io,
            [](BoundedAsyncChannel<int> c, std::set<int>* out, int* dup) -> boost::asio::awaitable<void> {
              // Duplicates count towards the total, so a repeated value shows up in the checks
              // below rather than keeping this loop going.
              while (out->size() + static_cast<std::size_t>(*dup) < kProducers * kEach) {
                auto batch = co_await c.nextBatch(16);
                for (int v : batch.value()) {
                  if (!out->insert(v).second) ++*dup;
                }
              }
            }(channel, &seen, &duplicates));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!consumer.done() && std::chrono::steady_clock::now() < deadline) {
    consumer_io.restart();
    consumer_io.run_one_for(std::chrono::milliseconds(5));
  }
  // Joined before the assertion, since a fatal one returns from the test and destroying a joinable
  // thread ends the program.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(consumer.done());
  consumer.get();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kEach));
  // Producer p sends p * 2000 up to p * 2000 + 1999, so the ranges do not overlap. With 8000
  // distinct integers, a smallest of 0 and a largest of 7999 leave no gap.
  EXPECT_EQ(*seen.begin(), 0);
  EXPECT_EQ(*seen.rbegin(), kProducers * kEach - 1);
}

}  // namespace
}  // namespace concurrency_support
