#pragma once
// Async streams: a producer yields values, one consumer iterates them. Buffering is unbounded or
// keeps only the newest N. A termination hook runs once, when the producer finishes or the
// consumer drops the stream (cancelled). Producer side is thread-safe.

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/detail/wait_queue.hpp"
#include "runtime/task.hpp"

namespace runtime {

/// How a stream keeps values the consumer has not taken yet.
struct StreamBuffering {
  std::size_t newest = 0;  ///< 0: unbounded; otherwise keep only the newest `newest` values
  static StreamBuffering unbounded() { return {0}; }
  static StreamBuffering newest_n(std::size_t n) { return {n == 0 ? 1 : n}; }
};

/// Why a stream ended, as told to the termination hook.
enum class StreamTermination { Finished, Cancelled };

/// Result of yielding one value.
enum class YieldResult {
  Enqueued,    ///< buffered
  Dropped,     ///< buffered, and the oldest value was dropped to make room (newest-N)
  Terminated,  ///< the stream has ended; the value was Dropped
};

namespace detail {
template <class T>
struct StreamState {
  std::mutex mutex;
  StreamBuffering buffering;
  std::deque<T> buffer;
  bool finished = false;
  bool consumer_gone = false;
  std::exception_ptr error;
  std::function<void(StreamTermination)> on_termination;
  bool terminated = false;
  WaitQueue waiters;
};
}  // namespace detail

template <class T>
class AsyncStream;

/// The producer side. Copyable; finishing from any copy ends the stream.
template <class T>
class StreamProducer {
 public:
  StreamProducer() = default;
  YieldResult yield(T value) const;
  /// Ends the stream; the consumer sees the end after taking what is buffered.
  void finish() const;
  /// Ends the stream with an error; the consumer's next() throws it after the buffered values.
  void finish_throwing(std::exception_ptr e) const;
  /// Sets the hook run once on termination (at once if already terminated).
  void on_termination(std::function<void(StreamTermination)> fn) const;
  bool is_terminated() const;

 private:
  template <class U>
  friend std::pair<StreamProducer<U>, AsyncStream<U>> make_stream(StreamBuffering);
  explicit StreamProducer(std::shared_ptr<detail::StreamState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::StreamState<T>> state_;
};

/// The consumer side. Move-only; dropping it terminates the stream as cancelled.
template <class T>
class AsyncStream {
 public:
  AsyncStream() = default;
  ~AsyncStream();
  AsyncStream(AsyncStream&&) noexcept = default;
  AsyncStream& operator=(AsyncStream&& o) noexcept;
  AsyncStream(const AsyncStream&) = delete;
  AsyncStream& operator=(const AsyncStream&) = delete;

  /// The next value; nullopt at the end. Cancel-safe.
  Awaitable<std::optional<T>> next();

 private:
  template <class U>
  friend std::pair<StreamProducer<U>, AsyncStream<U>> make_stream(StreamBuffering);
  explicit AsyncStream(std::shared_ptr<detail::StreamState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::StreamState<T>> state_;
};

template <class T>
std::pair<StreamProducer<T>, AsyncStream<T>> make_stream(
    StreamBuffering buffering = StreamBuffering::unbounded());

}  // namespace runtime

#include "runtime/detail/stream_impl.hpp"
