#include "concurrency_support/close_barrier.hpp"

#include <boost/asio/this_coro.hpp>

#include "concurrency_support/detail/contract.hpp"
#include "runtime/task.hpp"

namespace concurrency_support {

namespace asio = boost::asio;

struct AsyncCloseBarrier::State {
  // The phase and the callers that joined a running close, as one watched value.
  struct Progress {
    Phase phase = Phase::Open;
    std::int64_t waitingCallers = 0;
    friend bool operator==(const Progress&, const Progress&) = default;
  };

  // Guards read-and-change of the progress (the watch itself only stores and wakes).
  mutable std::mutex mutex;
  runtime::WatchSender<Progress> progress = runtime::watch<Progress>({}).first;

  Progress current() const {
    std::lock_guard lock(mutex);
    return progress.get();
  }

  // The close task has ended: every waiting caller goes on.
  void finished() {
    std::lock_guard lock(mutex);
    progress.send({Phase::Closed, 0});
  }
};

namespace {

// The close operation, as a task of its own: no caller's cancellation reaches it.
asio::awaitable<void> run_close(AsyncCloseBarrier::CloseOperation operation,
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

asio::awaitable<void> AsyncCloseBarrier::close(CloseOperation operation) {
  const auto state = state_;
  auto progress = state->progress.subscribe();
  bool start = false;
  {
    std::lock_guard lock(state->mutex);
    auto now = state->progress.get();
    if (now.phase == Phase::Open) {
      state->progress.send({Phase::Closing, 0});
      start = true;
    } else if (now.phase == Phase::Closing) {
      state->progress.send({Phase::Closing, now.waitingCallers + 1});
    }
  }
  if (start) runtime::spawn<void>(co_await asio::this_coro::executor, run_close(std::move(operation), state)).detach();
  // A cancelled caller still waits for the close to finish.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  (void)co_await progress.wait_for([](const State::Progress& p) { return p.phase == Phase::Closed; });
  co_await asio::this_coro::reset_cancellation_state();
}

AsyncCloseBarrier::Phase AsyncCloseBarrier::phase() const {
  return state_->current().phase;
}

std::int64_t AsyncCloseBarrier::waitingCallers() const {
  return state_->current().waitingCallers;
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

asio::awaitable<void> AsyncOperationLifetime::waitForIdle() {
  auto self = shared_from_this();
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(self->mutex_);
    if (self->activeCount_ == 0) co_return;
    seen = self->idleTimes_.get();
  }
  auto idle = self->idleTimes_.subscribe();
  // A cancelled caller still waits until nothing runs.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  (void)co_await idle.wait_for([seen](const std::uint64_t& times) { return times > seen; });
  co_await asio::this_coro::reset_cancellation_state();
}

void AsyncOperationLifetime::end_one() {
  std::lock_guard lock(mutex_);
  if (activeCount_ < 1) detail::contract_violation("AsyncOperationLifetime: an operation ended that never began");
  if (--activeCount_ == 0) idleTimes_.send(idleTimes_.get() + 1);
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
