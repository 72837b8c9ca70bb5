#pragma once
// An Asio executor that runs work on the Qt main thread, so kit coroutines,
// timers and channels can wake Qt code:
//
//   runtime::spawn<void>(ui_runtime::main_thread_executor(), [](QLabel* l) -> runtime::Awaitable<void> {
//     co_await runtime::sleep(std::chrono::milliseconds(500));
//     l->show();                               // on the main thread
//   }(label));
//
// Threads: execute() may be called from any thread; the work always runs later
// (never inline) from the Qt event loop of the main thread, in posting order.
// The context needs a live QCoreApplication; work still queued when the
// application is destroyed is dropped with it (destroyed, never run).
//
// Timers: the kit's system clock waits with an asio steady_timer on the
// waiting coroutine's executor. On this context asio serves such timers from
// its own internal reactor thread and hands each completion back to this
// executor; the manual clock needs no such thread.

#include <atomic>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include "runtime/task.hpp"

class QObject;

namespace ui_runtime {

class MainThreadExecutor;

/// The execution context of the main thread (one per process, see instance()).
class MainThreadContext final : public boost::asio::execution_context {
 public:
  /// The process's context, made on first use. Must first be called after the
  /// QCoreApplication exists; reports an issue and returns it anyway otherwise.
  static MainThreadContext& instance();

  MainThreadContext(const MainThreadContext&) = delete;
  MainThreadContext& operator=(const MainThreadContext&) = delete;
  ~MainThreadContext();

  MainThreadExecutor get_executor() noexcept;

  /// Work items posted and not yet run or dropped.
  std::size_t pending() const noexcept { return pending_.load(std::memory_order_acquire); }
  /// Work items run so far (tests compare two readings to see progress).
  std::size_t executed() const noexcept { return executed_.load(std::memory_order_acquire); }

  /// One queued work item; run() is called at most once, on the main thread.
  struct Work {
    virtual ~Work() = default;
    virtual void run() = 0;
  };
  void post(std::unique_ptr<Work> work);

 private:
  MainThreadContext();
  friend class Receiver;
  QObject* receiver_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::size_t> executed_{0};
};

/// A lightweight handle to MainThreadContext; copyable, comparable.
class MainThreadExecutor {
 public:
  explicit MainThreadExecutor(MainThreadContext& context) noexcept : context_(&context) {}

  MainThreadContext& query(boost::asio::execution::context_t) const noexcept { return *context_; }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  MainThreadExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    struct Item final : MainThreadContext::Work {
      explicit Item(std::decay_t<F> fn) : fn_(std::move(fn)) {}
      void run() override { std::move(fn_)(); }
      std::decay_t<F> fn_;
    };
    context_->post(std::make_unique<Item>(std::forward<F>(f)));
  }

  friend bool operator==(const MainThreadExecutor& a, const MainThreadExecutor& b) noexcept {
    return a.context_ == b.context_;
  }
  friend bool operator!=(const MainThreadExecutor& a, const MainThreadExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  MainThreadContext* context_;
};

inline MainThreadExecutor MainThreadContext::get_executor() noexcept { return MainThreadExecutor(*this); }

/// The main thread's executor as the kit's executor type.
runtime::Executor main_thread_executor();

}  // namespace ui_runtime
