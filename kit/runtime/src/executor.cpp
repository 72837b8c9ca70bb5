/*
 * Runs coroutines on an event loop with its own thread, offers a thread pool, and can drive an
 * io_context by polling on the caller's thread. A blocking call hands its coroutine to the loop
 * thread and sleeps on a future until a result or exception arrives. Stopping does not drain
 * queued handlers.
 */
#include "runtime/executor.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>

namespace runtime {

// run() returns as soon as it has no work, so the guard must exist before the thread starts.
SingleThreadRuntime::SingleThreadRuntime() : work_(asio::make_work_guard(io_)) {
  thread_ = std::thread([this] { io_.run(); });
}

SingleThreadRuntime::~SingleThreadRuntime() {
  stop();
}

bool SingleThreadRuntime::running_in_this_thread() const noexcept {
  return thread_.get_id() == std::this_thread::get_id();
}

void SingleThreadRuntime::stop() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void SingleThreadRuntime::run_blocking(Awaitable<void> op) {
  // Blocking the loop thread would stop the very loop that has to fulfil the future.
  if (running_in_this_thread()) throw std::logic_error("block_on called from the runtime's own thread");
  std::promise<void> done;
  auto future = done.get_future();
  asio::co_spawn(io_, std::move(op), [&done](std::exception_ptr e) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
  });
  future.get();
}

ThreadPool::ThreadPool(std::size_t threads) : pool_(std::max<std::size_t>(threads, 1)) {}

ThreadPool::~ThreadPool() {
  stop();
}

void ThreadPool::stop() {
  pool_.stop();
  pool_.join();
}

ThreadPool& application_pool() {
  // hardware_concurrency() may report 0, which becomes 1 thread; 16 cores give 4.
  static ThreadPool pool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4));
  return pool;
}

std::size_t run_until_idle(asio::io_context& io, std::size_t max_handlers) {
  std::size_t ran = 0;
  // A context that ran out of work counts as stopped, and poll_one() would then do nothing.
  io.restart();
  while (ran < max_handlers && io.poll_one() != 0) ++ran;
  return ran;
}

namespace detail {
void drive_until_ended(asio::io_context& io, TaskCore& task) {
  run_until_idle(io);
  // Polling never waits, so a task parked on a timer that has not expired counts as stuck too.
  if (task.status() == TaskStatus::Running) {
    task.abort();
    throw std::logic_error("block_on: the operation is waiting for something that will never come");
  }
  task.rethrow_unless_completed();
}
}  // namespace detail

}  // namespace runtime
