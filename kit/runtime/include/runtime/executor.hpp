#pragma once
// Where work runs. The engine side runs on one io_context driven by one dedicated thread
// (SingleThreadRuntime); the application side on a small shared thread pool (ThreadPool,
// application_pool()). These are the only places the kit starts threads.

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "runtime/task.hpp"

namespace runtime {

/// An io_context and the one thread that runs it. Work posted to executor() runs in order on that
/// thread, so executor() is serialised and needs no strand. Stopping (or destroying) ends the
/// thread after the handler in progress; pending work is dropped.
class SingleThreadRuntime {
 public:
  SingleThreadRuntime();
  ~SingleThreadRuntime();
  SingleThreadRuntime(const SingleThreadRuntime&) = delete;
  SingleThreadRuntime& operator=(const SingleThreadRuntime&) = delete;

  Executor executor() noexcept { return io_.get_executor(); }
  asio::io_context& context() noexcept { return io_; }
  bool running_in_this_thread() const noexcept;

  /// Runs `op` on the runtime's thread and blocks the calling thread (which must not be the
  /// runtime's own) until it ends; returns its value or rethrows its exception.
  template <class T>
  ValueOf<T> block_on(Awaitable<T> op);

  /// Stops the thread and joins it. Idempotent.
  void stop();

 private:
  void run_blocking(Awaitable<void> op);  // rethrows op's exception
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

/// A fixed pool of threads. Its executor is not serialised: spawn() gives each task its own strand
/// and actors use strands of it.
class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  Executor executor() noexcept { return pool_.get_executor(); }
  /// Stops taking work and joins the threads. Idempotent.
  void stop();

 private:
  asio::thread_pool pool_;
};

/// The application's shared pool (made on first use, with up to 4 threads).
ThreadPool& application_pool();

/// Runs every handler that is ready on `io` (from this thread) until none is left or `max_handlers`
/// ran; returns how many ran. With a ManualClock this is "let everything settle".
std::size_t run_until_idle(asio::io_context& io, std::size_t max_handlers = 1'000'000);

/// Drives `io` from this thread until `op` ends and returns its result. For tests on a manual
/// clock: if `io` runs out of ready work before `op` ends, throws std::logic_error (it would
/// wait forever) instead of blocking.
template <class T>
ValueOf<T> block_on(asio::io_context& io, Awaitable<T> op);

namespace detail {
/// Drives `io` until `task` ends; rethrows its failure or cancellation error. When `io` idles
/// first, aborts the task and throws std::logic_error. Compiled once for every value type.
void drive_until_ended(asio::io_context& io, TaskCore& task);
}  // namespace detail

template <class T>
ValueOf<T> block_on(asio::io_context& io, Awaitable<T> op) {
  auto task = detail::spawn_task<T>(io.get_executor(), std::move(op), CancellationToken());
  detail::drive_until_ended(io, *task);
  return detail::take_value<T>(*task);
}

template <class T>
ValueOf<T> SingleThreadRuntime::block_on(Awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    run_blocking(std::move(op));
    return {};
  } else {
    std::optional<T> out;
    run_blocking(detail::store_into<T>(std::move(op), &out));
    return std::move(*out);
  }
}

}  // namespace runtime
