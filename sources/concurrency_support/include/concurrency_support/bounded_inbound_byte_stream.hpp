#pragma once

// Bytes received in chunks by a producer, read back by one consumer as pieces
// of an exact length, of at most a length, or chunk by chunk. The stream never
// pulls data itself: it asks the producer for more through a read controller,
// and only while the buffered amount is below a watermark, so that a slow
// consumer holds the producer back.
//
// A BoundedInboundByteStream is a shared handle: copies refer to one stream.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace concurrency_support {

using Bytes = std::vector<std::uint8_t>;

enum class BoundedInboundByteStreamFailureDelivery {
  AfterBufferedData,  // the error reaches the consumer once the buffer cannot serve a read
  Immediately,        // the error reaches the consumer at its next read, ahead of buffered bytes
};

class BoundedInboundByteStreamError : public std::exception {
 public:
  enum class Case { MultipleConsumers, ReadExceedsCapacity };
  explicit BoundedInboundByteStreamError(Case c) noexcept : case_(c) {}
  Case kind() const noexcept { return case_; }
  const char* what() const noexcept override;
  friend bool operator==(const BoundedInboundByteStreamError& a,
                         const BoundedInboundByteStreamError& b) noexcept {
    return a.case_ == b.case_;
  }

 private:
  Case case_;
};

class BoundedInboundByteStream {
 public:
  // Requires 1 <= resumeReadWatermark <= suspendReadWatermark <= capacity;
  // other values stop the program.
  BoundedInboundByteStream(std::int64_t capacity, std::int64_t resumeReadWatermark,
                           std::int64_t suspendReadWatermark);

  // Consumer side. Each returns nothing at the end of the stream and may throw
  // the cancellation error, multipleConsumers or the producer's error.
  // The unread rest of the current chunk.
  boost::asio::awaitable<std::optional<Bytes>> next();
  // Exactly n bytes (n >= 1); n above the capacity throws readExceedsCapacity.
  boost::asio::awaitable<std::optional<Bytes>> receiveExactly(std::int64_t n);
  // Between 1 and n bytes (n >= 1).
  boost::asio::awaitable<std::optional<Bytes>> receiveUpTo(std::int64_t n);

  // Producer side. Each hands a waiting read what it can now be given.
  // Adds a chunk (an empty chunk is ignored).
  void append(Bytes chunk);
  // Installs (or removes, with an empty function) the read controller, which
  // is called, outside any lock, when the stream wants more bytes.
  void setReadController(std::function<void()> controller);
  // The producer answered the outstanding read request: requests may be made again.
  void readRequestAnswered();
  // The end of the stream: buffered bytes are still read.
  void finish();
  // A failure of the producer, delivered as `delivery` says.
  void fail(std::exception_ptr error, BoundedInboundByteStreamFailureDelivery delivery);

  // A view of the state, for tests and diagnostics.
  struct Snapshot {
    std::size_t chunkCount;
    std::int64_t chunkOffset;
    std::int64_t chunkReadIndex;
    std::int64_t occupiedCapacity;
    bool isReadPending;
    bool hasWaiter;
  };
  Snapshot snapshot() const;

  std::int64_t capacity() const noexcept;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace concurrency_support
