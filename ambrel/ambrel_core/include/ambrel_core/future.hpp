// Engine futures: the object behind every asynchronous export. The caller
// polls it with a continuation callback until it reports ready, then
// completes it (taking the result) and frees it.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "ambrel_core/boundary.hpp"

namespace ambrel_core::ffi {

/// Reference-counted engine object whose address is its handle.
class RefCounted {
 public:
  virtual ~RefCounted() = default;
  void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  std::atomic<std::uint64_t> refs_{1};
};

/// The scheduler part of a future: where a continuation waits for a wake-up.
class FutureBase : public RefCounted {
 public:
  void wake();

 protected:
  void store(EngineFutureContinuation callback, std::uint64_t data);
  void cancel();
  bool cancelled();

 private:
  enum class State { Empty, Woken, Cancelled, Waiting };
  std::mutex scheduler_mutex_;
  State state_ = State::Empty;
  EngineFutureContinuation callback_ = nullptr;
  std::uint64_t data_ = 0;
};

/// Wakes one future; holds its own reference to it.
class Waker {
 public:
  explicit Waker(FutureBase* f) : f_(f) { f_->retain(); }
  Waker(const Waker& o) : f_(o.f_) { f_->retain(); }
  Waker& operator=(const Waker&) = delete;
  ~Waker() { f_->release(); }
  void wake() const { f_->wake(); }

 private:
  FutureBase* f_;
};

/// The computation of one future, driven by polls.
template <class Raw>
class Body {
 public:
  virtual ~Body() = default;
  /// The outcome when finished; otherwise nothing, and `waker` is woken on progress.
  virtual std::optional<Outcome<Raw>> poll(const Waker& waker) = 0;
};

/// A body that is finished from the start (for example a failed argument lift).
template <class Raw>
class ReadyBody final : public Body<Raw> {
 public:
  explicit ReadyBody(Outcome<Raw> o) : outcome_(std::move(o)) {}
  std::optional<Outcome<Raw>> poll(const Waker&) override { return std::move(outcome_); }

 private:
  Outcome<Raw> outcome_;
};

/// A body that runs a coroutine on the engine runtime, started by the first
/// poll. Dropping it before it finishes cancels the coroutine.
template <class Raw>
class TaskBody final : public Body<Raw> {
 public:
  using Factory = std::function<boost::asio::awaitable<Outcome<Raw>>()>;
  explicit TaskBody(Factory f) : factory_(std::move(f)) {}
  ~TaskBody() override;
  std::optional<Outcome<Raw>> poll(const Waker& waker) override;

 private:
  struct Shared {
    std::mutex mutex;
    std::optional<Outcome<Raw>> outcome;
    std::optional<Waker> waker;
    bool finished = false;
    boost::asio::cancellation_signal signal;
  };
  Factory factory_;
  std::shared_ptr<Shared> shared_;
};

/// The future object of one asynchronous export call.
template <class Raw>
class EngineFuture final : public FutureBase {
 public:
  explicit EngineFuture(std::unique_ptr<Body<Raw>> body) : body_(std::move(body)) {}

  void poll(EngineFutureContinuation callback, std::uint64_t data);
  /// Takes the result; writes the status on failure and returns the default.
  Raw complete(EngineCallStatus* status);
  /// Cancels, drops the body and the result, releases the handle's reference.
  void free();

 private:
  enum class Slot { Empty, Value, Failed, Taken };
  std::mutex lock_;
  std::unique_ptr<Body<Raw>> body_;
  Slot slot_ = Slot::Empty;
  std::optional<Outcome<Raw>> result_;
};

/// The handle of a new future for `body`.
template <class Raw>
std::uint64_t make_future(std::unique_ptr<Body<Raw>> body) {
  return reinterpret_cast<std::uint64_t>(new EngineFuture<Raw>(std::move(body)));
}

template <class Raw>
EngineFuture<Raw>* future_from(std::uint64_t handle) {
  return reinterpret_cast<EngineFuture<Raw>*>(handle);
}

/// The raw results of the five future kinds.
using RawBuffer = OwnedBuffer;
struct RawVoid {};

extern template class EngineFuture<std::int32_t>;
extern template class EngineFuture<std::int8_t>;
extern template class EngineFuture<RawBuffer>;
extern template class EngineFuture<std::uint64_t>;
extern template class EngineFuture<RawVoid>;
extern template class TaskBody<std::int32_t>;
extern template class TaskBody<std::int8_t>;
extern template class TaskBody<RawBuffer>;
extern template class TaskBody<std::uint64_t>;
extern template class TaskBody<RawVoid>;

}  // namespace ambrel_core::ffi
