/*
 * Runs asynchronous calls as futures: a poll advances the body, its result is kept in a slot, and
 * complete moves it out. Three locks split the work: the future's own lock covers the body and
 * slot, the scheduler lock covers the parked callback, and a lock shared with the coroutine covers
 * its result and waker. When the coroutine ends, it stores the result and wakes the future, whose
 * callback gets code 1 (poll again); code 0 means polling is over. The handle functions at the end
 * hold a reference throughout, so a concurrent free cannot destroy the future under them.
 */
#include "future.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>

#include "body_executor.hpp"
#include "runtime.hpp"

namespace ambrel_core::ffi {

// Scheduler steps: each runs under the scheduler lock and calls a callback
// only after releasing it.
void FutureBase::store(EngineFutureContinuation callback, std::uint64_t data) {
  EngineFutureContinuation call = nullptr;
  std::uint64_t call_data = 0;
  std::int8_t code = 1;
  {
    std::lock_guard lock(scheduler_mutex_);
    switch (state_) {
      case State::Empty:
        state_ = State::Waiting;
        callback_ = callback;
        data_ = data;
        return;
      case State::Woken:
        state_ = State::Empty;
        call = callback;
        call_data = data;
        break;
      // The state stays Cancelled, so a callback stored later is also answered with 0 instead of
      // waiting for a wake-up that would never reach it.
      case State::Cancelled:
        call = callback;
        call_data = data;
        code = 0;
        break;
      // Only one callback can be parked: the newcomer takes the place and the earlier one is
      // called with 1, so it is not lost.
      case State::Waiting:
        call = callback_;
        call_data = data_;
        callback_ = callback;
        data_ = data;
        break;
    }
  }
  call(call_data, code);
}

// A wake-up that finds no callback is remembered as Woken for the next store. Wake-ups do not add
// up: two in a row before a store still give one call. After cancellation they do nothing.
void FutureBase::wake() {
  EngineFutureContinuation call = nullptr;
  std::uint64_t call_data = 0;
  {
    std::lock_guard lock(scheduler_mutex_);
    if (state_ == State::Waiting) {
      state_ = State::Empty;
      call = callback_;
      call_data = data_;
      callback_ = nullptr;
    } else if (state_ == State::Empty) {
      state_ = State::Woken;
    }
  }
  if (call != nullptr) call(call_data, 1);
}

void FutureBase::cancel() {
  EngineFutureContinuation call = nullptr;
  std::uint64_t call_data = 0;
  {
    std::lock_guard lock(scheduler_mutex_);
    if (state_ == State::Waiting) {
      call = callback_;
      call_data = data_;
      callback_ = nullptr;
    }
    state_ = State::Cancelled;
  }
  if (call != nullptr) call(call_data, 0);
}

bool FutureBase::cancelled() {
  std::lock_guard lock(scheduler_mutex_);
  return state_ == State::Cancelled;
}

template <class Raw>
TaskBody<Raw>::~TaskBody() {
  // Without a first poll the coroutine was never started, so there is nothing to cancel.
  if (!shared_) return;
  bool finished;
  {
    std::lock_guard lock(shared_->mutex);
    finished = shared_->finished;
  }
  if (!finished) {
    // Cancellation is delivered where the coroutine runs.
    boost::asio::post(engine_runtime::BodyExecutor(driver_),
                      [s = shared_] { s->signal.emit(boost::asio::cancellation_type::terminal); });
  }
}

template <class Raw>
std::optional<CallResult<Raw>> TaskBody<Raw>::poll(const Waker& waker) {
  if (!shared_) {
    shared_ = std::make_shared<Shared>();
    shared_->waker.emplace(waker);
    driver_ = std::make_shared<engine_runtime::BodyDriver>(engine_runtime::executor());
    auto s = shared_;
    auto on_done = [s](std::exception_ptr e, CallResult<Raw> r) {
      std::optional<Waker> w;
      {
        std::lock_guard lock(s->mutex);
        s->result.emplace(e ? CallResult<Raw>(CallFailure::of_exception(e)) : std::move(r));
        s->finished = true;
        if (s->waker) {
          w.emplace(*s->waker);
          s->waker.reset();
        }
      }
      // Called with the mutex released, because the wake-up may run the caller's continuation, and
      // a poll made from there takes this mutex again.
      if (w) w->wake();
    };
    driver_->begin();
    try {
      const boost::asio::any_io_executor ex = engine_runtime::BodyExecutor(driver_);
      auto body = std::move(*body_);
      body_.reset();
      boost::asio::co_spawn(ex, std::move(body),
                            boost::asio::bind_cancellation_slot(s->signal.slot(), std::move(on_done)));
    } catch (...) {
      driver_->drive();  // hands whatever was queued to the runtime
      throw;
    }
    driver_->drive();
  }
  // Looking for the result and leaving the waker happen under one lock. A coroutine finishing on
  // another thread either stored its result before this check or finds the new waker afterwards.
  std::lock_guard lock(shared_->mutex);
  if (shared_->result) {
    auto out = std::move(*shared_->result);
    shared_->result.reset();
    return out;
  }
  shared_->waker.emplace(waker);
  return std::nullopt;
}

template <class Raw>
void EngineFuture<Raw>::poll(EngineFutureContinuation callback, std::uint64_t data) {
  if (cancelled()) {
    callback(data, 0);
    return;
  }
  // Stays true when the slot is already filled or taken, so polling again after the end answers 0
  // without touching the body.
  bool ready = true;
  {
    std::lock_guard lock(lock_);
    if (slot_ == Slot::Empty && body_) {
      std::optional<CallResult<Raw>> out;
      try {
        out = body_->poll(Waker(this));
      } catch (...) {
        out.emplace(CallFailure::of_exception(std::current_exception()));
      }
      if (out) {
        body_.reset();
        slot_ = out->has_value() ? Slot::Value : Slot::Failed;
        result_ = std::move(out);
      } else {
        ready = false;
      }
    }
  }
  if (ready) {
    callback(data, 0);
  } else {
    // The body may finish after the lock is released and before this call. The wake-up then turns
    // Empty into Woken, store calls back with 1 at once, and the next poll finds the result and
    // answers 0.
    store(callback, data);
  }
}

template <class Raw>
Raw EngineFuture<Raw>::complete(EngineCallStatus* status) {
  Raw out{};
  {
    std::lock_guard lock(lock_);
    switch (slot_) {
      case Slot::Value:
        out = std::move(*result_).value();
        break;
      case Slot::Failed:
        write_status(status, std::move(*result_).error());
        break;
      case Slot::Empty:
      case Slot::Taken:
        if (status != nullptr) {
          status->code = 3;
          status->error_buf = allocate_buffer({});
        }
        break;
    }
    // From here a second complete gets code 3 and a default value. Completing before the body has
    // finished also drops it, which cancels a running coroutine.
    slot_ = Slot::Taken;
    result_.reset();
    body_.reset();
  }
  return out;
}

template <class Raw>
void EngineFuture<Raw>::free() {
  if (freed_.exchange(true, std::memory_order_acq_rel)) return;
  // Comes before taking the lock, so a parked callback is called with 0 while no lock is held.
  cancel();
  {
    std::lock_guard lock(lock_);
    body_.reset();
    result_.reset();
    slot_ = Slot::Taken;
  }
  release();
}

// Each of these holds a temporary reference of the future, taken by the
// lookup, for as long as it works on it.
template <class Raw>
void poll_future(std::uint64_t handle, EngineFutureContinuation callback, std::uint64_t data) {
  if (auto f = Ref<EngineFuture<Raw>>::lookup(handle)) {
    (*f)->poll(callback, data);
    return;
  }
  // Nothing to wait for: the completion that follows reports the stale handle.
  callback(data, 0);
}

template <class Raw>
Raw complete_future(std::uint64_t handle, EngineCallStatus* status) {
  if (auto f = Ref<EngineFuture<Raw>>::lookup(handle)) return (*f)->complete(status);
  write_status(status, CallFailure::panic(kStaleHandle));
  return Raw{};
}

template <class Raw>
void free_future(std::uint64_t handle) {
  if (auto f = Ref<EngineFuture<Raw>>::lookup(handle)) (*f)->free();
}

// The templates are defined only in this file, so each kind in the list must be instantiated here
// to match its extern declaration in the header.
#define AMBREL_CORE_DEFINE_FUTURE(Raw)                                                    \
  template class EngineFuture<Raw>;                                                       \
  template class TaskBody<Raw>;                                                           \
  template void poll_future<Raw>(std::uint64_t, EngineFutureContinuation, std::uint64_t); \
  template Raw complete_future<Raw>(std::uint64_t, EngineCallStatus*);                    \
  template void free_future<Raw>(std::uint64_t);
AMBREL_CORE_FUTURE_KINDS(AMBREL_CORE_DEFINE_FUTURE)
#undef AMBREL_CORE_DEFINE_FUTURE

}  // namespace ambrel_core::ffi
