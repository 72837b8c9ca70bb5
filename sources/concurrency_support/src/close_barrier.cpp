#include "concurrency_support/close_barrier.hpp"

#include <variant>

#include <boost/asio/this_coro.hpp>

#include "concurrency_support/detail/contract.hpp"
#include "runtime/task.hpp"

namespace concurrency_support {

struct AsyncCloseBarrier::State {
  struct Open {};
  struct Closing {
    std::int64_t waitingCallers = 0;
    std::vector<runtime::Continuation<void>> waiting;
  };
  struct Closed {};

  mutable std::mutex mutex;
  std::variant<Open, Closing, Closed> phase = Open{};

  // The close task has ended: every waiting caller goes on.
  void finished() {
    std::vector<runtime::Continuation<void>> waiting;
    {
      std::lock_guard lock(mutex);
      if (auto* closing = std::get_if<Closing>(&phase)) waiting = std::move(closing->waiting);
      phase = Closed{};
    }
    for (auto& w : waiting) w.resume();
  }
};

namespace {

// The close operation, as a task of its own: no caller's cancellation reaches it.
boost::asio::awaitable<void> run_close(AsyncCloseBarrier::CloseOperation operation,
                                       std::shared_ptr<AsyncCloseBarrier::State> state) {
  try {
    if (operation) co_await operation();
  } catch (...) {
    // The barrier closes whatever the operation's end.
  }
  state->finished();
}

}  // namespace

AsyncCloseBarrier::AsyncCloseBarrier() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<void> AsyncCloseBarrier::close(CloseOperation operation) {
  const bool check = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  const auto state = state_;
  const auto executor = co_await boost::asio::this_coro::executor;
  co_await runtime::with_continuation<void>([&](runtime::Continuation<void> resume) {
    resume.on_cancel({});  // a cancelled caller still waits for the close to finish
    bool start = false;
    {
      std::lock_guard lock(state->mutex);
      if (std::holds_alternative<State::Closed>(state->phase)) {
        // Already closed: return at once, the operation is not run.
      } else if (auto* closing = std::get_if<State::Closing>(&state->phase)) {
        ++closing->waitingCallers;
        closing->waiting.push_back(std::move(resume));
        return;
      } else {
        State::Closing closing_phase;
        closing_phase.waiting.push_back(std::move(resume));
        state->phase = std::move(closing_phase);
        start = true;
      }
    }
    if (!start) {
      resume.resume();
      return;
    }
    runtime::spawn<void>(executor, run_close(std::move(operation), state)).detach();
  });
  co_await boost::asio::this_coro::throw_if_cancelled(check);
}

AsyncCloseBarrier::Phase AsyncCloseBarrier::phase() const {
  std::lock_guard lock(state_->mutex);
  if (std::holds_alternative<State::Open>(state_->phase)) return Phase::Open;
  if (std::holds_alternative<State::Closing>(state_->phase)) return Phase::Closing;
  return Phase::Closed;
}

std::int64_t AsyncCloseBarrier::waitingCallers() const {
  std::lock_guard lock(state_->mutex);
  const auto* closing = std::get_if<State::Closing>(&state_->phase);
  return closing ? closing->waitingCallers : 0;
}

std::shared_ptr<AsyncOperationLifetime> AsyncOperationLifetime::make() {
  return std::shared_ptr<AsyncOperationLifetime>(new AsyncOperationLifetime());
}

std::unique_ptr<AsyncOperationLifetime::Operation> AsyncOperationLifetime::begin() {
  {
    std::lock_guard lock(mutex_);
    ++activeCount_;
  }
  return std::make_unique<Operation>(shared_from_this());
}

std::int64_t AsyncOperationLifetime::activeCount() const {
  std::lock_guard lock(mutex_);
  return activeCount_;
}

boost::asio::awaitable<void> AsyncOperationLifetime::waitForIdle() {
  const bool check = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  co_await runtime::with_continuation<void>([&](runtime::Continuation<void> resume) {
    resume.on_cancel({});  // a cancelled caller still waits until nothing runs
    {
      std::lock_guard lock(self->mutex_);
      if (self->activeCount_ >= 1) {
        self->waiters_.push_back(std::move(resume));
        return;
      }
    }
    resume.resume();
  });
  co_await boost::asio::this_coro::throw_if_cancelled(check);
}

void AsyncOperationLifetime::end_one() {
  std::vector<runtime::Continuation<void>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (activeCount_ < 1)
      detail::contract_violation("AsyncOperationLifetime: an operation ended that never began");
    --activeCount_;
    if (activeCount_ == 0) waiters.swap(waiters_);
  }
  for (auto& w : waiters) w.resume();
}

AsyncOperationLifetime::Operation::Operation(std::shared_ptr<AsyncOperationLifetime> owner)
    : owner_(std::move(owner)) {}

AsyncOperationLifetime::Operation::~Operation() {
  finish();
}

void AsyncOperationLifetime::Operation::finish() {
  std::shared_ptr<AsyncOperationLifetime> owner;
  {
    std::lock_guard lock(mutex_);
    owner.swap(owner_);
  }
  if (owner) owner->end_one();
}

}  // namespace concurrency_support
