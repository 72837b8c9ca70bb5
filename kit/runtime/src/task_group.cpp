/*
 * Runs child coroutines under one cancellation token and reports their outcome together. spawn
 * wraps each body in guard_child, which keeps the first real error and cancels the siblings; wait
 * drains the set and then rethrows that error. The destructor only cancels, so call wait to learn
 * how the children ended.
 */
#include "runtime/task_group.hpp"

#include <boost/asio/this_coro.hpp>

namespace runtime {

namespace {

struct GroupFailure {
  std::mutex mutex;
  std::exception_ptr first;
};

Awaitable<void> guard_child(Awaitable<void> body, std::shared_ptr<GroupFailure> failure,
                            CancellationToken group) {
  try {
    co_await std::move(body);
  } catch (...) {
    auto e = std::current_exception();
    // A cancellation seen after the group was cancelled is a consequence, not a cause. While the
    // group is still live, a cancellation error counts as a failure.
    if (!(is_cancellation(e) && group.is_cancelled())) {
      {
        std::lock_guard lock(failure->mutex);
        if (!failure->first) failure->first = e;
      }
      group.cancel();
    }
    throw;
  }
}

}  // namespace

struct TaskGroup::Failure : GroupFailure {};

TaskGroup::TaskGroup(Executor ex) : executor_(std::move(ex)), failure_(std::make_shared<Failure>()) {}

TaskGroup::TaskGroup(Executor ex, const CancellationToken& parent)
    : executor_(std::move(ex)), token_(parent.child()), failure_(std::make_shared<Failure>()) {}

TaskGroup::~TaskGroup() {
  cancel();
}

void TaskGroup::spawn(Awaitable<void> body) {
  set_.spawn(executor_, guard_child(std::move(body), failure_, token_), token_);
}

void TaskGroup::cancel() {
  token_.cancel();
}

Awaitable<void> TaskGroup::wait() {
  bool saw_cancelled = false;
  bool interrupted = false;
  try {
    while (auto r = co_await set_.join_next()) {
      if (r->cancelled()) saw_cancelled = true;
    }
  } catch (...) {
    interrupted = true;
  }
  // co_await is not allowed inside a catch block, so the handler above only sets a flag.
  if (interrupted) {
    // The waiting coroutine was cancelled: cancel the children and still wait for every one.
    cancel();
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    while (co_await set_.join_next()) {
    }
    co_await asio::this_coro::reset_cancellation_state();
  }
  std::exception_ptr first;
  {
    std::lock_guard lock(failure_->mutex);
    first = failure_->first;
  }
  // A recorded failure wins over cancellation, even when the waiter itself was interrupted.
  if (first) std::rethrow_exception(first);
  if (interrupted || saw_cancelled) throw_cancelled();
}

}  // namespace runtime
