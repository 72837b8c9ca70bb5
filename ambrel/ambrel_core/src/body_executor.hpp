// Where the body of one engine future runs.
//
// The first poll of a future drives its body on the polling thread: the body
// runs there until it waits for something or finishes, so a body that needs
// no waiting is finished before that poll returns. Whatever the body waits
// for resumes it on the engine runtime's thread, where it runs from then on.
//
// A BodyExecutor is the executor of one body's coroutine. While a poll
// drives the body (between BodyDriver::begin and the end of drive), every
// piece of work given to it, from any thread, is queued and run by the
// driving thread in order; otherwise work goes to the engine runtime. So the
// body's work never runs on two threads at once.
//
// Threading: execute() may be called from any thread; begin() and drive()
// from the polling thread, with the future's lock held. Tasks that a body
// starts belong on the engine runtime's own executor (engine_runtime::spawn),
// not on this one.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>

namespace ambrel_core::engine_runtime {

/// The queue of one body's work while a poll drives it.
class BodyDriver {
 public:
  /// Most pieces of work one poll runs before it hands the body to the runtime.
  static constexpr std::size_t kDriveLimit = 4096;

  explicit BodyDriver(boost::asio::io_context::executor_type runtime) : runtime_(runtime) {}

  /// From now on the body's work is queued for this thread.
  void begin();
  /// Runs the queued work (and work it queues) on this thread until none is
  /// left or kDriveLimit pieces ran; then the body belongs to the runtime.
  void drive();

  /// Queues `work` while driving; false (nothing queued) otherwise.
  template <class F>
  bool queue(F&& work) {
    std::lock_guard lock(mutex_);
    if (!driving_) return false;
    ready_.push_back(std::make_unique<Work<std::decay_t<F>>>(std::forward<F>(work)));
    return true;
  }

  boost::asio::io_context::executor_type runtime() const noexcept { return runtime_; }

 private:
  struct AnyWork {
    virtual ~AnyWork() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Work final : AnyWork {
    template <class G>
    explicit Work(G&& g) : fn(std::forward<G>(g)) {}
    void run() override { std::move(fn)(); }
    F fn;
  };
  void hand_over_locked();

  boost::asio::io_context::executor_type runtime_;
  std::mutex mutex_;
  bool driving_ = false;
  std::deque<std::unique_ptr<AnyWork>> ready_;
};

/// The executor of one body: see the file comment.
class BodyExecutor {
 public:
  explicit BodyExecutor(std::shared_ptr<BodyDriver> driver, bool never_blocks = false)
      : driver_(std::move(driver)), never_blocks_(never_blocks) {}

  template <class F>
  void execute(F&& f) const {
    if (driver_->queue(std::forward<F>(f))) return;
    if (never_blocks_) {
      boost::asio::require(driver_->runtime(), boost::asio::execution::blocking.never)
          .execute(std::forward<F>(f));
    } else {
      driver_->runtime().execute(std::forward<F>(f));
    }
  }

  boost::asio::io_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(driver_->runtime(), boost::asio::execution::context);
  }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    if (never_blocks_) return boost::asio::execution::blocking.never;
    return boost::asio::execution::blocking.possibly;
  }
  BodyExecutor require(boost::asio::execution::blocking_t::never_t) const {
    return BodyExecutor(driver_, true);
  }
  BodyExecutor require(boost::asio::execution::blocking_t::possibly_t) const {
    return BodyExecutor(driver_, false);
  }

  friend bool operator==(const BodyExecutor& a, const BodyExecutor& b) noexcept {
    return a.driver_ == b.driver_ && a.never_blocks_ == b.never_blocks_;
  }
  friend bool operator!=(const BodyExecutor& a, const BodyExecutor& b) noexcept { return !(a == b); }

 private:
  std::shared_ptr<BodyDriver> driver_;
  bool never_blocks_;
};

}  // namespace ambrel_core::engine_runtime
