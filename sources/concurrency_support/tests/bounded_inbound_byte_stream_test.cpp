/*
 * Drives a byte stream that a producer fills through append, finish and fail while one coroutine
 * at a time reads through next, receiveExactly and receiveUpTo. Except for the stress test,
 * everything shares one thread: a read is started on an io_context, the context runs until idle,
 * and then the result or snapshot() is checked, so nothing moves between those calls. The first
 * constructor argument is the capacity and the second the resume watermark, below which a read
 * asks for more input. The stress test appends from a real thread while the consumer coroutine
 * counts and checks each byte.
 */
#include "concurrency_support/bounded_inbound_byte_stream.hpp"

#include <atomic>
#include <chrono>
#include <numeric>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "coroutine_harness/coroutine_harness.hpp"

namespace concurrency_support {
namespace {

using runtime::run_until_idle;
using coroutine_harness::start;
using Error = BoundedInboundByteStreamError;
using Delivery = BoundedInboundByteStreamFailureDelivery;

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The start value is narrowed to one byte and counts up from there, so values wrap past 255;
// run_of(5, 4) gives 4, 5, 6, 7, 8.
Bytes run_of(std::size_t n, int first) {
  Bytes out(n);
  std::iota(out.begin(), out.end(), static_cast<std::uint8_t>(first));
  return out;
}

template <class T>
T read_now(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto spawned = start(io, std::move(op));
  run_until_idle(io);
  return spawned.get();
}

// No exception and an exception of another type both give nullopt, so a comparison with a specific
// Error fails as an ordinary expectation instead of throwing out of the test.
std::optional<Error> stream_error(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const Error& error) {
    return error;
  } catch (...) {
  }
  return std::nullopt;
}

TEST(BoundedInboundByteStreamTest, ReadExceedingCapacityThrowsAtOnceEvenWhenCancelled) {
  boost::asio::io_context io;
  BoundedInboundByteStream stream(16, 4, 8);
  auto read = start(io, stream.receiveExactly(17));
  run_until_idle(io);
  EXPECT_EQ(stream_error(read.error()), Error(Error::Case::ReadExceedsCapacity));
  // The same oversized read now starts in a cancelled caller. The size error must still win, which
  // means the size is checked before cancellation is.
  auto cancelled = start(io, coroutine_harness::after_cancellation(stream.receiveExactly(17)));
  run_until_idle(io);
  cancelled.cancel();
  run_until_idle(io);
  EXPECT_EQ(stream_error(cancelled.error()), Error(Error::Case::ReadExceedsCapacity));
}

TEST(BoundedInboundByteStreamTest, ExactReadsAcrossChunksAndWholeChunkHandOver) {
  boost::asio::io_context io;
  BoundedInboundByteStream stream(64, 4, 8);
  stream.append(bytes({1, 2, 3}));
  stream.append(bytes({4, 5, 6, 7, 8}));
  EXPECT_EQ(read_now(io, stream.receiveExactly(4)), bytes({1, 2, 3, 4}));
  auto s = stream.snapshot();
  // Four bytes use up the first chunk of 3 and one byte of the second, so the position is chunk 1,
  // offset 1, and 8 - 4 = 4 bytes remain.
  EXPECT_EQ(s.chunkReadIndex, 1);
  EXPECT_EQ(s.chunkOffset, 1);
  EXPECT_EQ(s.occupiedCapacity, 4);
  // next() gives only the unread rest of a partly read chunk, not the chunk as it was appended.
  EXPECT_EQ(read_now(io, stream.next()), bytes({5, 6, 7, 8}));
  EXPECT_EQ(stream.snapshot().chunkCount, 0u);

  const Bytes eight = run_of(8, 10);
  stream.append(eight);
  // Here the read length equals the chunk length, so the read ends exactly on a chunk boundary and
  // the list must come back empty with its index at 0.
  EXPECT_EQ(read_now(io, stream.receiveExactly(8)), eight);
  s = stream.snapshot();
  EXPECT_EQ(s.chunkCount, 0u);
  EXPECT_EQ(s.chunkReadIndex, 0);
  EXPECT_EQ(s.occupiedCapacity, 0);
}

TEST(BoundedInboundByteStreamTest, UpToAndEndOfStream) {
  boost::asio::io_context io;
  BoundedInboundByteStream stream(100, 4, 8);
  stream.append(run_of(10, 0));
  // receiveUpTo treats its argument as an upper limit: with 10 bytes buffered it returns those 10
  // and does not wait for 100.
  EXPECT_EQ(read_now(io, stream.receiveUpTo(100)), run_of(10, 0));

  stream.append(bytes({1, 2}));
  stream.finish();
  // After finish() two bytes can never become three, so the exact read gives nullopt. It must
  // leave both bytes in the buffer, because the next read still collects them.
  EXPECT_EQ(read_now(io, stream.receiveExactly(3)), std::nullopt);
  EXPECT_EQ(read_now(io, stream.receiveUpTo(3)), bytes({1, 2}));
  EXPECT_EQ(read_now(io, stream.next()), std::nullopt);
}

TEST(BoundedInboundByteStreamTest, FailureDelivery) {
  boost::asio::io_context io;
  const auto error = std::make_exception_ptr(std::runtime_error("producer failed"));
  for (Delivery delivery : {Delivery::Immediately, Delivery::AfterBufferedData}) {
    BoundedInboundByteStream stream(16, 4, 8);
    stream.append(bytes({1, 2, 3}));
    stream.fail(error, delivery);
    // Only this mode hands out the three buffered bytes before the error. With Immediately the
    // first read already throws, although data is buffered.
    if (delivery == Delivery::AfterBufferedData) {
      EXPECT_EQ(read_now(io, stream.receiveUpTo(8)), bytes({1, 2, 3}));
    }
    auto read = start(io, stream.receiveUpTo(8));
    run_until_idle(io);
    // Equal exception_ptr values refer to the same exception object, so this checks that the
    // producer's own error arrives and not a copy or a wrapper.
    EXPECT_EQ(read.error(), error);
  }
}

TEST(BoundedInboundByteStreamTest, WaitingReadIsServedAndSecondReadRefused) {
  boost::asio::io_context io;
  BoundedInboundByteStream stream(16, 4, 8);
  auto first = start(io, stream.receiveExactly(4));
  run_until_idle(io);
  EXPECT_TRUE(stream.snapshot().hasWaiter);
  auto second = start(io, stream.next());
  run_until_idle(io);
  // The refused read fails alone; the first one keeps its place and is served below.
  EXPECT_EQ(stream_error(second.error()), Error(Error::Case::MultipleConsumers));
  stream.append(bytes({1, 2}));
  run_until_idle(io);
  EXPECT_FALSE(first.done());
  stream.append(bytes({3, 4, 5}));
  run_until_idle(io);
  EXPECT_EQ(first.get(), bytes({1, 2, 3, 4}));
  // 2 + 3 = 5 bytes came in and the waiting read took 4, so one is left for the next read.
  EXPECT_EQ(stream.snapshot().occupiedCapacity, 1);
}

TEST(BoundedInboundByteStreamTest, CancelledReadsLeaveTheStreamReady) {
  boost::asio::io_context io;
  BoundedInboundByteStream stream(16, 4, 8);
  stream.append(bytes({9}));
  auto cancelled_task = start(io, coroutine_harness::after_cancellation(stream.next()));
  run_until_idle(io);
  cancelled_task.cancel();
  run_until_idle(io);
  EXPECT_TRUE(cancelled_task.cancelled());
  EXPECT_EQ(stream.snapshot().occupiedCapacity, 1);  // still buffered

  // One byte is buffered and four are wanted, so this read really suspends. Cancelling it must
  // remove the waiter without consuming the byte, which the last read then gets.
  auto waiting = start(io, stream.receiveExactly(4));
  run_until_idle(io);
  waiting.cancel();
  run_until_idle(io);
  EXPECT_TRUE(waiting.cancelled());
  EXPECT_FALSE(stream.snapshot().hasWaiter);
  EXPECT_EQ(read_now(io, stream.next()), bytes({9}));
}

// Bytes taken for a waiting read whose cancellation is on its way are still returned by it: they
// have left the buffer and would otherwise be lost.
TEST(BoundedInboundByteStreamTest, BytesServedBeforeTheCancellationAreReturned) {
  boost::asio::io_context io;
  BoundedInboundByteStream stream(16, 4, 8);
  auto waiting = start(io, stream.receiveExactly(2));
  run_until_idle(io);
  waiting.cancel();
  // The context must not run between cancel() and this append: the bytes have to reach the waiter
  // before it resumes with its cancellation.
  stream.append(bytes({1, 2, 3}));
  run_until_idle(io);
  EXPECT_EQ(waiting.get(), bytes({1, 2}));
  EXPECT_FALSE(stream.snapshot().hasWaiter);
  EXPECT_EQ(read_now(io, stream.next()), bytes({3}));
}

TEST(BoundedInboundByteStreamTest, ReadRequestsFollowTheWatermarks) {
  boost::asio::io_context io;
  int requests = 0;
  BoundedInboundByteStream stream(16, 4, 8);
  stream.setReadController([&] { ++requests; });
  stream.append(bytes({1, 2, 3}));
  auto waiting = start(io, stream.receiveExactly(6));
  run_until_idle(io);
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(stream.snapshot().isReadPending);
  waiting.cancel();
  run_until_idle(io);
  auto again = start(io, stream.receiveExactly(6));
  run_until_idle(io);
  EXPECT_EQ(requests, 1);  // the first request is still outstanding
  again.cancel();
  run_until_idle(io);

  // After a read: more is asked for only below the resume watermark (4).
  stream.readRequestAnswered();
  stream.append(run_of(5, 4));                                          // 8 buffered
  EXPECT_EQ(read_now(io, stream.receiveExactly(3)), bytes({1, 2, 3}));  // leaves 5
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(read_now(io, stream.receiveExactly(2)), bytes({4, 5}));  // leaves 3
  EXPECT_EQ(requests, 2);
}

TEST(BoundedInboundByteStreamTest, CompactionAfterSixtyFourChunks) {
  boost::asio::io_context io;
  BoundedInboundByteStream stream(1000, 1, 1);
  for (int i = 0; i < 100; ++i) stream.append(bytes({i}));
  // Chunks that have been read stay in the list at first and only the read index moves, so after
  // 63 reads all 100 are still counted. The 64th read drops the used ones, leaving 100 - 64 = 36
  // with the index back at 0.
  for (int i = 0; i < 63; ++i) read_now(io, stream.next());
  auto s = stream.snapshot();
  EXPECT_EQ(s.chunkCount, 100u);
  EXPECT_EQ(s.chunkReadIndex, 63);
  EXPECT_EQ(read_now(io, stream.next()), bytes({63}));
  s = stream.snapshot();
  EXPECT_EQ(s.chunkCount, 36u);
  EXPECT_EQ(s.chunkReadIndex, 0);
  EXPECT_EQ(read_now(io, stream.next()), bytes({64}));
}

TEST(BoundedInboundByteStreamStressTest, ProducerThreadAndConsumerLoseAndDuplicateNothing) {
  constexpr std::size_t kTotal = 200'000;
  BoundedInboundByteStream stream(64, 16, 32);
  std::atomic<int> requests{0};
  stream.setReadController([&] { requests.fetch_add(1); });
  std::thread producer([&] {
    std::size_t sent = 0;
    std::size_t size = 1;
    while (sent < kTotal) {
      const std::size_t n = std::min(size, kTotal - sent);
      Bytes chunk(n);
      // Each byte is its position in the whole stream modulo 251, so the consumer can check it
      // from its own count alone. A lost or repeated piece shifts the pattern, and a shift by a
      // multiple of 251 still shows in the total.
      for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint8_t>((sent + i) % 251);
      stream.append(std::move(chunk));
      sent += n;
      // Chunk sizes cycle through 1 to 13, so chunk borders keep moving against the reads of 7 and
      // 5 bytes.
      size = size % 13 + 1;
    }
    stream.finish();
  });
  boost::asio::io_context io;
  std::size_t received = 0;
  std::size_t mismatches = 0;
  // The coroutine gets its data as parameters, which are kept in its frame; captures would dangle,
  // since the lambda object is gone after this statement. The stream is passed by value, so a copy
  // has to work on the same buffer as the original.
  auto consumer = start(
      io, [](BoundedInboundByteStream s, std::size_t* got, std::size_t* bad) -> boost::asio::awaitable<void> {
        for (int round = 0;; ++round) {
          std::optional<Bytes> piece;
          if (round % 2 == 0) {
            piece = co_await s.receiveUpTo(7);
          } else {
            piece = co_await s.receiveExactly(5);
          }
          if (!piece) {
            // At the end an exact read may leave a short rest behind.
            piece = co_await s.receiveUpTo(64);
            // Only an empty receiveUpTo means the end. Stopping at the first empty exact read
            // could lose up to 4 bytes.
            if (!piece) break;
          }
          for (std::uint8_t b : *piece) {
            if (b != static_cast<std::uint8_t>(*got % 251)) ++*bad;
            ++*got;
          }
        }
      }(stream, &received, &mismatches));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!consumer.done() && std::chrono::steady_clock::now() < deadline) {
    // An io_context that has run out of work is stopped, and run_one_for would then return at
    // once; restart() lets it pick up work that the producer thread causes later.
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
  // The join comes before the ASSERT, which may leave the test early: destroying a joinable
  // std::thread ends the program.
  producer.join();
  ASSERT_TRUE(consumer.done());
  consumer.get();
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace concurrency_support
