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

/// The untyped part of a task's shared state.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(CancellationToken token);
  virtual ~TaskCore();

  TaskId id() const noexcept { return id_; }
  const CancellationToken& token() const noexcept { return token_; }
  const Executor& executor() const noexcept { return executor_; }

  TaskStatus status() const;
  std::exception_ptr error() const;
  /// Requests cancellation (thread-safe). The task ends at its next suspension point.
  void abort();
  /// Completes once the task has ended.
  Awaitable<void> wait_finished();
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

template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  std::optional<ValueOf<T>> value;  // written by the task before it ends, read after
};

template <class T>
Awaitable<void> run_task_body(std::shared_ptr<TaskState<T>> state, Awaitable<T> body) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    state->value.emplace();
  } else {
    state->value.emplace(co_await std::move(body));
  }
}

template <class T>
JoinResult<T> result_of(TaskState<T>& s) {
  JoinResult<T> r;
  r.id = s.id();
  r.status = s.status();
  if (r.status == TaskStatus::Completed) r.value = std::move(s.value);
  if (r.status == TaskStatus::Failed || r.status == TaskStatus::Cancelled) r.error = s.error();
  return r;
}

}  // namespace detail

template <class T>
class JoinSet;

/// Handle to a spawned task. Move-only. Dropping it aborts the task unless detached.
template <class T = void>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
  ~Task() { abort(); }
  Task(Task&& o) noexcept : state_(std::move(o.state_)) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      abort();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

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

  /// Waits for the end: returns the value, rethrows the failure, or throws the cancellation error.
  /// Cancelling the joining coroutine stops the wait but not the task.
  Awaitable<ValueOf<T>> join() {
    auto r = co_await wait();
    co_return std::move(r).get();
  }
  /// Waits for the end and reports it as a value.
  Awaitable<JoinResult<T>> wait() {
    auto s = state_;
    if (!s) throw_error(RuntimeErrc::TaskDetached);
    co_await s->wait_finished();
    co_return detail::result_of(*s);
  }

 private:
  template <class U>
  friend class JoinSet;
  std::shared_ptr<detail::TaskState<T>> state_;
};

/// Starts `body` on `ex` (on a strand of it when `ex` is a multi-threaded pool) and returns the
/// owning handle. The task's token is a new root token.
template <class T>
Task<T> spawn(Executor ex, Awaitable<T> body) {
  auto s = std::make_shared<detail::TaskState<T>>(CancellationToken());
  s->start(std::move(ex), detail::run_task_body<T>(s, std::move(body)));
  return Task<T>(std::move(s));
}

/// As above, with the task's token a child of `parent`: cancelling `parent` aborts the task.
template <class T>
Task<T> spawn(Executor ex, Awaitable<T> body, const CancellationToken& parent) {
  auto s = std::make_shared<detail::TaskState<T>>(parent.child());
  s->start(std::move(ex), detail::run_task_body<T>(s, std::move(body)));
  return Task<T>(std::move(s));
}

/// The executor a task spawned on `ex` runs on: `ex` itself when already serialised (a strand or
/// an io_context executor), otherwise a new strand of it.
Executor serialised(const Executor& ex);

template <class T>
ValueOf<T> JoinResult<T>::get() && {
  switch (status) {
    case TaskStatus::Completed:
      return std::move(*value);
    case TaskStatus::Failed:
    case TaskStatus::Cancelled:
      std::rethrow_exception(error);
    case TaskStatus::Running:
      break;
  }
  throw_cancelled();
}

}  // namespace runtime
