#pragma once
// Spawned tasks. A Task<T> handle owns its task: dropping the handle aborts the task unless it
// was detached. Tasks run on a serialised executor (a strand is made for multi-threaded pools).

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "runtime/cancellation.hpp"
#include "runtime/detail/wait_queue.hpp"
#include "runtime/errors.hpp"

namespace runtime {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Awaitable = asio::awaitable<T>;

/// What a task's value slot holds: T, or std::monostate for void tasks.
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

/// How a task ended.
enum class TaskStatus {
  Running,
  Completed,  ///< returned normally
  Failed,     ///< threw (anything other than its own cancellation)
  Cancelled,  ///< aborted (or its token cancelled) and ended by the cancellation error
};

using TaskId = std::uint64_t;

/// The end of one task as a value: status, value on completion, exception on failure.
template <class T>
struct JoinResult {
  TaskId id = 0;
  TaskStatus status = TaskStatus::Running;
  std::optional<ValueOf<T>> value;
  std::exception_ptr error;

  bool completed() const noexcept { return status == TaskStatus::Completed; }
  bool failed() const noexcept { return status == TaskStatus::Failed; }
  bool cancelled() const noexcept { return status == TaskStatus::Cancelled; }
  /// The value; rethrows the failure, or throws the cancellation error.
  ValueOf<T> get() &&;
};

namespace detail {

/// Rethrows a task's failure or cancellation error; a task still running reports the
/// cancellation error.
[[noreturn]] void rethrow_end(TaskStatus status, const std::exception_ptr& error);

/// The untyped part of a task's shared state; a task without a value has nothing else.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(CancellationToken token);
  ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  TaskId id() const noexcept { return id_; }
  const CancellationToken& token() const noexcept { return token_; }
  const Executor& executor() const noexcept { return executor_; }

  TaskStatus status() const;
  std::exception_ptr error() const;
  /// Requests cancellation (thread-safe). The task ends at its next suspension point.
  void abort();
  /// Completes once the task has ended.
  Awaitable<void> wait_finished();
  /// Returns when the task completed; rethrows its failure or cancellation error otherwise.
  void rethrow_unless_completed() const;
  /// Runs `fn` once the task ends (at once if it has). `fn` runs on the task's executor, or on
  /// this thread if already ended. Never under an internal lock.
  void on_finish(std::function<void()> fn);

  // Used by spawn only.
  void start(Executor ex, Awaitable<void> body);
  // Records the end; called by the task itself as its last step, on its executor.
  void finish(std::exception_ptr e);

 protected:
  mutable std::mutex mutex_;

 private:
  TaskId id_;
  CancellationToken token_;
  CancellationRegistration abort_registration_;
  Executor executor_;
  asio::cancellation_signal signal_;
  TaskStatus status_ = TaskStatus::Running;
  std::exception_ptr error_;
  std::vector<std::function<void()>> finish_hooks_;
  WaitQueue waiters_;
};

/// A task's state with the slot its value is stored in (tasks with a value only).
template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  std::optional<T> value;  // written by the task before it ends, read after
};

/// Awaits `op` and stores its value in `*out`. The one coroutine each value type needs; every
/// spawn, block_on and actor call of that type shares it.
template <class T>
Awaitable<void> store_into(Awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}

/// Starts a task without a value: everything a spawn does, compiled once.
std::shared_ptr<TaskCore> spawn_void(Executor ex, Awaitable<void> body, CancellationToken token);

/// Starts `body` as a task with token `token` and returns its state.
template <class T>
std::shared_ptr<TaskCore> spawn_task(Executor ex, Awaitable<T> body, CancellationToken token) {
  if constexpr (std::is_void_v<T>) {
    return spawn_void(std::move(ex), std::move(body), std::move(token));
  } else {
    auto s = std::make_shared<TaskState<T>>(std::move(token));
    // The task's own coroutine keeps the state alive while the body runs, so the slot outlives it.
    auto* slot = &s->value;
    s->start(std::move(ex), store_into<T>(std::move(body), slot));
    return s;
  }
}

/// Moves the value out of an ended task that completed.
template <class T>
ValueOf<T> take_value(TaskCore& s) {
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*static_cast<TaskState<T>&>(s).value);
  }
}

template <class T>
JoinResult<T> result_of(TaskCore& s) {
  JoinResult<T> r;
  r.id = s.id();
  r.status = s.status();
  if (r.status == TaskStatus::Completed) r.value.emplace(take_value<T>(s));
  if (r.status == TaskStatus::Failed || r.status == TaskStatus::Cancelled) r.error = s.error();
  return r;
}

/// What a task handle does whatever its value type: owning, aborting, detaching.
class TaskHandle {
 public:
  bool valid() const noexcept { return state_ != nullptr; }
  TaskId id() const noexcept { return state_ ? state_->id() : 0; }
  /// The task's cancellation token (cancelling it aborts the task).
  CancellationToken token() const { return state_->token(); }
  bool is_finished() const { return state_ && state_->status() != TaskStatus::Running; }

  /// Requests cancellation; the task ends at its next suspension point. Thread-safe.
  void abort() {
    if (state_) state_->abort();
  }
  /// Lets the task run on without a handle; the handle becomes empty.
  void detach() noexcept { state_.reset(); }

 protected:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<TaskCore> s) : state_(std::move(s)) {}
  ~TaskHandle() { abort(); }
  TaskHandle(TaskHandle&& o) noexcept : state_(std::move(o.state_)) {}
  TaskHandle& operator=(TaskHandle&& o) noexcept {
    if (this != &o) {
      abort();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;

  std::shared_ptr<TaskCore> state_;
};

}  // namespace detail

template <class T>
class JoinSet;

/// Handle to a spawned task. Move-only. Dropping it aborts the task unless detached.
template <class T = void>
class Task : public detail::TaskHandle {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskCore> s) : TaskHandle(std::move(s)) {}

  /// Waits for the end: returns the value, rethrows the failure, or throws the cancellation error.
  /// Cancelling the joining coroutine stops the wait but not the task.
  Awaitable<ValueOf<T>> join() {
    auto s = state_;
    if (!s) throw_error(RuntimeErrc::TaskDetached);
    co_await s->wait_finished();
    s->rethrow_unless_completed();
    co_return detail::take_value<T>(*s);
  }
  /// Waits for the end and reports it as a value.
  Awaitable<JoinResult<T>> wait() {
    auto s = state_;
    if (!s) throw_error(RuntimeErrc::TaskDetached);
    co_await s->wait_finished();
    co_return detail::result_of<T>(*s);
  }

 private:
  template <class U>
  friend class JoinSet;
};

/// Starts `body` on `ex` (on a strand of it when `ex` is a multi-threaded pool) and returns the
/// owning handle. The task's token is a new root token.
template <class T>
Task<T> spawn(Executor ex, Awaitable<T> body) {
  return Task<T>(detail::spawn_task<T>(std::move(ex), std::move(body), CancellationToken()));
}

/// As above, with the task's token a child of `parent`: cancelling `parent` aborts the task.
template <class T>
Task<T> spawn(Executor ex, Awaitable<T> body, const CancellationToken& parent) {
  return Task<T>(detail::spawn_task<T>(std::move(ex), std::move(body), parent.child()));
}

/// The executor a task spawned on `ex` runs on: `ex` itself when already serialised (a strand or
/// an io_context executor), otherwise a new strand of it.
Executor serialised(const Executor& ex);

template <class T>
ValueOf<T> JoinResult<T>::get() && {
  if (status == TaskStatus::Completed) return std::move(*value);
  detail::rethrow_end(status, error);
}

}  // namespace runtime
