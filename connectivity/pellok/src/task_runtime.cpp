/*
 * Spawns an endpoint's tasks, counts them and lets shutdown() wait until none is left. spawn()
 * counts a task and gives its frame a Registration, whose destructor counts it down again through
 * task_ended() and wakes the waiter. mutex_ guards closed_ and live_, and tasks run under children
 * of cancel_.
 */
#include "pellok/task_runtime.hpp"

#include "debug_form.hpp"
#include "diagnostics/issue.hpp"
#include "runtime/errors.hpp"

namespace pellok {

// Counts one task from its spawn until its frame is gone, whether or not it ever ran.
struct Runtime::Registration {
  std::weak_ptr<Runtime> owner;
  std::uint64_t number = 0;
  ~Registration() {
    if (auto rt = owner.lock()) rt->task_ended();
  }
};

std::shared_ptr<Runtime> Runtime::create(EndpointId id, runtime::Executor executor) {
  return std::shared_ptr<Runtime>(new Runtime(id, std::move(executor)));
}

std::optional<std::uint64_t> Runtime::spawn(runtime::Awaitable<void> body) {
  auto reg = std::make_shared<Registration>();
  {
    // Checking closed_ and counting the task under one lock means that shutdown() either sees this
    // task in live_ or has it refused.
    std::lock_guard lock(mutex_);
    if (closed_) {
      reg->owner.reset();
      return std::nullopt;  // `body` is dropped here, unstarted
    }
    ++live_;
  }
  // Set only once the task is counted; a refused spawn's Registration has no owner and so lowers
  // nothing.
  reg->owner = weak_from_this();
  reg->number = task_counter_.fetch_add(1);
  const auto number = reg->number;
  auto token = cancel_.child();
  runtime::spawn<void>(executor_, run_task(std::move(reg), token, std::move(body)), token).detach();
  return number;
}

// `reg` is a parameter so that it lives in the coroutine frame: a task dropped before its first
// step is still counted down.
runtime::Awaitable<void> Runtime::run_task(std::shared_ptr<Registration> reg, runtime::CancellationToken token,
                                           runtime::Awaitable<void> body) {
  if (token.is_cancelled()) co_return;
  try {
    co_await std::move(body);
  } catch (...) {
    auto e = std::current_exception();
    if (!runtime::is_cancellation(e)) {
      diagnostics::report_issue("A task of the endpoint (number " + std::to_string(reg->number) +
                                ") failed: " + runtime::describe(e));
    }
  }
}

void Runtime::task_ended() {
  {
    std::lock_guard lock(mutex_);
    --live_;
  }
  // Notified after unlocking, as the waiter's condition takes the same mutex.
  idle_.notify_all();
}

std::function<void(runtime::Awaitable<void>)> Runtime::spawner() {
  // The weak pointer keeps a stored spawner from holding the runtime alive; once that is gone,
  // bodies are dropped unstarted.
  return [weak = weak_from_this()](runtime::Awaitable<void> body) {
    if (auto rt = weak.lock()) rt->spawn(std::move(body));
  };
}

runtime::Awaitable<void> Runtime::shutdown() {
  // A spawn that slips in before closed_ is set is still counted, but its token is a child of the
  // cancelled one, so its body does not start.
  cancel_.cancel();
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  idle_.notify_all();
  co_await idle_.wait_until([this] {
    std::lock_guard lock(mutex_);
    return live_ == 0;
  });
}

std::size_t Runtime::live_tasks() const {
  std::lock_guard lock(mutex_);
  return live_;
}

bool Runtime::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::string Runtime::debug() const {
  bool closed = false;
  std::size_t live = 0;
  {
    std::lock_guard lock(mutex_);
    closed = closed_;
    live = live_;
  }
  return DebugStruct("Runtime", false)
      .field("id", id_.debug())
      .field("tasks", DebugStruct("TaskTracker", false)
                          .field("closed", closed ? "true" : "false")
                          .field("live", std::to_string(live))
                          .finish())
      .field("cancel", DebugStruct("CancellationToken", false)
                           .field("is_cancelled", cancel_.is_cancelled() ? "true" : "false")
                           .finish())
      .field("task_counter", std::to_string(task_counter_.load()))
      .finish();
}

}  // namespace pellok
