#include "runtime/task.hpp"

#include <atomic>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/errors.hpp"

namespace runtime {

namespace {
// An io_context executor with any of its property bits (blocking, relationship, tracked work).
template <unsigned... Bits>
bool is_io_context_executor(const Executor& ex, std::integer_sequence<unsigned, Bits...>) {
  return ((ex.target<asio::io_context::basic_executor_type<std::allocator<void>, Bits>>() != nullptr) || ...);
}
}  // namespace

Executor serialised(const Executor& ex) {
  // An io_context is run by one thread in this project, so its executor is already serialised.
  if (is_io_context_executor(ex, std::make_integer_sequence<unsigned, 8>{})) return ex;
  if (ex.target<asio::strand<asio::any_io_executor>>() != nullptr) return ex;
  if (ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr) return ex;
  return asio::make_strand(ex);
}

namespace detail {

namespace {
std::atomic<TaskId> next_task_id{1};

Awaitable<void> guarded(std::shared_ptr<TaskCore> self, Awaitable<void> body) {
  std::exception_ptr error;
  try {
    // A task whose token was cancelled before it started does not start.
    self->token().throw_if_cancelled();
    co_await std::move(body);
  } catch (...) {
    error = std::current_exception();
  }
  self->finish(error);
}
}  // namespace

void rethrow_end(TaskStatus status, const std::exception_ptr& error) {
  switch (status) {
    case TaskStatus::Failed:
    case TaskStatus::Cancelled:
      std::rethrow_exception(error);
    case TaskStatus::Completed:
    case TaskStatus::Running:
      break;
  }
  throw_cancelled();
}

std::shared_ptr<TaskCore> spawn_void(Executor ex, Awaitable<void> body, CancellationToken token) {
  auto s = std::make_shared<TaskCore>(std::move(token));
  s->start(std::move(ex), std::move(body));
  return s;
}

TaskCore::TaskCore(CancellationToken token)
    : id_(next_task_id.fetch_add(1, std::memory_order_relaxed)), token_(std::move(token)) {}

TaskCore::~TaskCore() = default;

TaskStatus TaskCore::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::exception_ptr TaskCore::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void TaskCore::abort() {
  token_.cancel();
}

Awaitable<void> TaskCore::wait_finished() {
  auto self = shared_from_this();
  auto ready = [this] { return status_ != TaskStatus::Running; };
  {
    std::lock_guard lock(mutex_);
    if (ready()) co_return;
  }
  co_await waiters_.wait(mutex_, ready, self);
}

void TaskCore::rethrow_unless_completed() const {
  std::exception_ptr e;
  TaskStatus st;
  {
    std::lock_guard lock(mutex_);
    st = status_;
    e = error_;
  }
  if (st != TaskStatus::Completed) rethrow_end(st, e);
}

void TaskCore::on_finish(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (status_ == TaskStatus::Running) {
      finish_hooks_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void TaskCore::start(Executor ex, Awaitable<void> body) {
  executor_ = serialised(ex);
  auto self = shared_from_this();
  asio::co_spawn(executor_, guarded(self, std::move(body)),
                 asio::bind_cancellation_slot(signal_.slot(), [self](std::exception_ptr) {}));
  // Registered after the start was queued, so a cancellation delivered from here on reaches the
  // running task. Cancellation must be delivered on the task's own executor; once the task has
  // ended nothing is delivered.
  std::weak_ptr<TaskCore> weak = self;
  auto registration = token_.on_cancel([weak] {
    auto me = weak.lock();
    if (!me) return;
    asio::post(me->executor_, [me] {
      if (me->status() == TaskStatus::Running) me->signal_.emit(asio::cancellation_type::terminal);
    });
  });
  std::lock_guard lock(mutex_);
  abort_registration_ = std::move(registration);
}

void TaskCore::finish(std::exception_ptr e) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mutex_);
    if (!e) {
      status_ = TaskStatus::Completed;
    } else if (is_cancellation(e) && token_.is_cancelled()) {
      status_ = TaskStatus::Cancelled;
    } else {
      status_ = TaskStatus::Failed;
    }
    error_ = e;
    hooks.swap(finish_hooks_);
    waiters_.notify_all();
  }
  for (auto& h : hooks) h();
}

}  // namespace detail
}  // namespace runtime
