// Engine futures: the object behind every asynchronous export. The caller
// polls it with a continuation callback until it reports ready (0), then
// completes it (taking the result) and frees it.
//
// Threading: poll, complete and free may be called from any thread; the
// future's lock makes one of them run at a time. Continuation callbacks are
// never called with a lock held; they run on the polling thread (inside poll,
// store or free) or on the engine runtime's thread (a wake-up).
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "boundary.hpp"
#include "handles.hpp"

namespace ambrel_core::engine_runtime {
class BodyDriver;
}

namespace ambrel_core::ffi {

/// The raw results of the five future kinds.
using RawBuffer = OwnedBuffer;
struct RawVoid {};

template <class Raw>
constexpr HandleKind future_kind() {
  if constexpr (std::is_same_v<Raw, std::int32_t>) return HandleKind::FutureI32;
  if constexpr (std::is_same_v<Raw, std::int8_t>) return HandleKind::FutureI8;
  if constexpr (std::is_same_v<Raw, RawBuffer>) return HandleKind::FutureBuffer;
  if constexpr (std::is_same_v<Raw, std::uint64_t>) return HandleKind::FutureU64;
  if constexpr (std::is_same_v<Raw, RawVoid>) return HandleKind::FutureVoid;
}

/// The scheduler part of a future: where a continuation waits for a wake-up.
class FutureBase : public Handled {
 public:
  using Handled::Handled;
  /// Called (through a Waker) when the body made progress.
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
  /// The result when finished; otherwise nothing, and `waker` is woken on progress.
  virtual std::optional<CallResult<Raw>> poll(const Waker& waker) = 0;
};

/// A body that is finished from the start (for example a failed argument lift).
template <class Raw>
class ReadyBody final : public Body<Raw> {
 public:
  explicit ReadyBody(CallResult<Raw> r) : result_(std::move(r)) {}
  std::optional<CallResult<Raw>> poll(const Waker&) override { return std::move(result_); }

 private:
  CallResult<Raw> result_;
};

/// A body that runs a coroutine, started by the first poll: that poll drives
/// it on the polling thread until it waits or finishes, then the engine
/// runtime's thread runs it (see body_executor.hpp). Dropping the body before
/// it finishes cancels the coroutine.
template <class Raw>
class TaskBody final : public Body<Raw> {
 public:
  explicit TaskBody(boost::asio::awaitable<CallResult<Raw>> body) : body_(std::move(body)) {}
  ~TaskBody() override;
  std::optional<CallResult<Raw>> poll(const Waker& waker) override;

 private:
  struct Shared {
    std::mutex mutex;
    std::optional<CallResult<Raw>> result;
    std::optional<Waker> waker;
    bool finished = false;
    boost::asio::cancellation_signal signal;
  };
  std::optional<boost::asio::awaitable<CallResult<Raw>>> body_;  // until started
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<engine_runtime::BodyDriver> driver_;
};

/// The future object of one asynchronous export call.
template <class Raw>
class EngineFuture final : public FutureBase {
 public:
  static constexpr std::array kHandleKinds{future_kind<Raw>()};

  explicit EngineFuture(std::unique_ptr<Body<Raw>> body)
      : FutureBase(future_kind<Raw>()), body_(std::move(body)) {}

  // The caller of each of these holds a reference of the future.
  void poll(EngineFutureContinuation callback, std::uint64_t data);
  /// Takes the result; writes the status on failure and returns the default.
  Raw complete(EngineCallStatus* status);
  /// Cancels, drops the body and the result, releases the handle's reference.
  /// Only the first call does so: a waker may keep the object (and so its
  /// handle) alive after that, and a second free must not take its reference.
  void free();

 private:
  enum class Slot { Empty, Value, Failed, Taken };
  std::mutex lock_;
  std::unique_ptr<Body<Raw>> body_;
  Slot slot_ = Slot::Empty;
  std::optional<CallResult<Raw>> result_;
  std::atomic<bool> freed_{false};
};

/// The handle of a new future for `body`.
template <class Raw>
std::uint64_t make_future(std::unique_ptr<Body<Raw>> body) {
  return (new EngineFuture<Raw>(std::move(body)))->handle();
}

/// The handle of a new future whose body runs the coroutine `body`.
template <class Raw>
std::uint64_t make_task_future(boost::asio::awaitable<CallResult<Raw>> body) {
  return make_future<Raw>(std::make_unique<TaskBody<Raw>>(std::move(body)));
}

/// The handle of a new future that is ready with `r` at its first poll.
template <class Raw>
std::uint64_t make_ready_future(CallResult<Raw> r) {
  return make_future<Raw>(std::make_unique<ReadyBody<Raw>>(std::move(r)));
}

/// Poll, complete and free of the future behind `handle`. A handle that is
/// no live future of this kind is refused: poll calls back 0 at once,
/// complete reports the stale-handle failure, free does nothing.
template <class Raw>
void poll_future(std::uint64_t handle, EngineFutureContinuation callback, std::uint64_t data);
template <class Raw>
Raw complete_future(std::uint64_t handle, EngineCallStatus* status);
template <class Raw>
void free_future(std::uint64_t handle);

#define AMBREL_CORE_FUTURE_KINDS(X) X(std::int32_t) X(std::int8_t) X(RawBuffer) X(std::uint64_t) X(RawVoid)
#define AMBREL_CORE_DECLARE_FUTURE(Raw)                                                          \
  extern template class EngineFuture<Raw>;                                                       \
  extern template class TaskBody<Raw>;                                                           \
  extern template void poll_future<Raw>(std::uint64_t, EngineFutureContinuation, std::uint64_t); \
  extern template Raw complete_future<Raw>(std::uint64_t, EngineCallStatus*);                    \
  extern template void free_future<Raw>(std::uint64_t);
AMBREL_CORE_FUTURE_KINDS(AMBREL_CORE_DECLARE_FUTURE)
#undef AMBREL_CORE_DECLARE_FUTURE

}  // namespace ambrel_core::ffi
