#include "ambrel_core/future.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>

#include "ambrel_core/runtime.hpp"

namespace ambrel_core::ffi {
namespace {

Failure failure_of(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return Failure::panic(e.what());
  } catch (...) {
    return Failure::panic("Unknown panic!");
  }
}

}  // namespace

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
      case State::Cancelled:
        call = callback;
        call_data = data;
        code = 0;
        break;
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
  if (!shared_) return;
  bool finished;
  {
    std::lock_guard lock(shared_->mutex);
    finished = shared_->finished;
  }
  if (!finished) {
    // The coroutine runs on the runtime thread; so does its cancellation.
    boost::asio::post(engine_runtime::executor(),
                      [s = shared_] { s->signal.emit(boost::asio::cancellation_type::terminal); });
  }
}

template <class Raw>
std::optional<Outcome<Raw>> TaskBody<Raw>::poll(const Waker& waker) {
  if (!shared_) {
    shared_ = std::make_shared<Shared>();
    shared_->waker.emplace(waker);
    auto s = shared_;
    auto on_done = [s](std::exception_ptr ep, Outcome<Raw> out) {
      std::optional<Waker> w;
      {
        std::lock_guard lock(s->mutex);
        s->outcome = ep ? Outcome<Raw>(failure_of(ep)) : std::move(out);
        s->finished = true;
        if (s->waker) {
          w.emplace(*s->waker);
          s->waker.reset();
        }
      }
      if (w) w->wake();
    };
    boost::asio::co_spawn(engine_runtime::executor(), factory_(),
                          boost::asio::bind_cancellation_slot(s->signal.slot(), std::move(on_done)));
    return std::nullopt;
  }
  std::lock_guard lock(shared_->mutex);
  if (shared_->outcome) {
    auto out = std::move(*shared_->outcome);
    shared_->outcome.reset();
    return out;
  }
  shared_->waker.emplace(waker);
  return std::nullopt;
}

template <class Raw>
void EngineFuture<Raw>::poll(EngineFutureContinuation callback, std::uint64_t data) {
  retain();
  if (cancelled()) {
    callback(data, 0);
    release();
    return;
  }
  bool ready = true;
  {
    std::lock_guard lock(lock_);
    if (slot_ == Slot::Empty && body_) {
      std::optional<Outcome<Raw>> out;
      try {
        out = body_->poll(Waker(this));
      } catch (const std::exception& e) {
        out.emplace(Failure::panic(e.what()));
      } catch (...) {
        out.emplace(Failure::panic("Unknown panic!"));
      }
      if (out) {
        body_.reset();
        slot_ = out->index() == 0 ? Slot::Value : Slot::Failed;
        result_ = std::move(out);
      } else {
        ready = false;
      }
    }
  }
  if (ready) {
    callback(data, 0);
  } else {
    store(callback, data);
  }
  release();
}

template <class Raw>
Raw EngineFuture<Raw>::complete(EngineCallStatus* status) {
  retain();
  Raw out{};
  {
    std::lock_guard lock(lock_);
    switch (slot_) {
      case Slot::Value:
        out = std::move(std::get<0>(*result_));
        break;
      case Slot::Failed:
        write_status(status, std::move(std::get<1>(*result_)));
        break;
      case Slot::Empty:
      case Slot::Taken:
        if (status != nullptr) {
          status->code = 3;
          status->error_buf = allocate_buffer({});
        }
        break;
    }
    slot_ = Slot::Taken;
    result_.reset();
    body_.reset();
  }
  release();
  return out;
}

template <class Raw>
void EngineFuture<Raw>::free() {
  cancel();
  {
    std::lock_guard lock(lock_);
    body_.reset();
    result_.reset();
    slot_ = Slot::Taken;
  }
  release();
}

template class EngineFuture<std::int32_t>;
template class EngineFuture<std::int8_t>;
template class EngineFuture<RawBuffer>;
template class EngineFuture<std::uint64_t>;
template class EngineFuture<RawVoid>;
template class TaskBody<std::int32_t>;
template class TaskBody<std::int8_t>;
template class TaskBody<RawBuffer>;
template class TaskBody<std::uint64_t>;
template class TaskBody<RawVoid>;

}  // namespace ambrel_core::ffi
