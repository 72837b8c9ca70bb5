#include "runtime/continuation.hpp"

#include <cstdio>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "parked.hpp"
#include "runtime/errors.hpp"

namespace runtime {

namespace {
std::mutex reporter_mutex;
MisuseReporter& reporter() {
  static MisuseReporter r;
  return r;
}
}  // namespace

MisuseReporter set_misuse_reporter(MisuseReporter r) {
  std::lock_guard lock(reporter_mutex);
  return std::exchange(reporter(), std::move(r));
}

void report_misuse(std::string_view message, const std::source_location& where) {
  MisuseReporter r;
  {
    std::lock_guard lock(reporter_mutex);
    r = reporter();
  }
  if (r) {
    r(message, where);
    return;
  }
  std::fprintf(stderr, "%.*s at %s:%u\n", static_cast<int>(message.size()), message.data(), where.file_name(),
               static_cast<unsigned>(where.line()));
}

namespace detail {

using boost::system::error_code;

class ContinuationWait final : public Parked, public std::enable_shared_from_this<ContinuationWait> {
 public:
  enum class Phase {
    Pending,    // the coroutine has not parked yet
    Parked,     // the coroutine waits; `handler` is set
    Completed,  // a result is there (and the coroutine was woken, or will find it when it parks)
    Gone,       // the coroutine left without a result (Cancelled, or its context shut down)
  };

  std::mutex mutex;
  Phase phase = Phase::Pending;
  std::exception_ptr error;
  bool own_cancellation = false;  // on_cancel() was called
  std::function<void()> cancel_handler;
  // (optional: this asio version's move-assignment of any_completion_handler recurses)
  std::optional<asio::any_completion_handler<void(error_code)>> handler;
  asio::any_io_executor ex;

  // Mutex held, phase parked: wake the coroutine with `ec`.
  void wake_locked(error_code ec, Phase next) {
    phase = next;
    asio::post(ex, [h = std::move(*handler), ec]() mutable { std::move(h)(ec); });
    handler.reset();
  }

  bool complete(const std::function<void()>& store, std::exception_ptr failure) {
    std::lock_guard lock(mutex);
    if (phase == Phase::Completed || phase == Phase::Gone) return false;
    if (store) store();
    error = std::move(failure);
    if (phase == Phase::Parked) {
      wake_locked({}, Phase::Completed);
    } else {
      phase = Phase::Completed;
    }
    return true;
  }

  void cancelled(asio::cancellation_type type, const std::function<void()>& own) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    std::unique_lock lock(mutex);
    if (phase != Phase::Parked) return;
    if (!own_cancellation) {
      wake_locked(asio::error::operation_aborted, Phase::Gone);
      return;
    }
    lock.unlock();
    if (own) own();
  }

  void abandon() override {
    std::optional<asio::any_completion_handler<void(error_code)>> dropped;
    {
      std::lock_guard lock(mutex);
      if (phase != Phase::Parked) return;
      phase = Phase::Gone;
      dropped.emplace(std::move(*handler));
      handler.reset();
    }
    // `dropped` goes out of scope here, outside the lock: it frees the coroutine frame.
  }
};

namespace {

// Lives in the awaiting coroutine's cancellation slot while it waits.
struct CancelHook {
  std::shared_ptr<ContinuationWait> wait;
  std::function<void()> own;  // the handler given to on_cancel(), if any
  void operator()(asio::cancellation_type type) const { wait->cancelled(type, own); }
};

}  // namespace

std::shared_ptr<ContinuationWait> make_continuation_wait() {
  return std::make_shared<ContinuationWait>();
}

bool complete_continuation_wait(ContinuationWait& w, const std::function<void()>& store) {
  return w.complete(store, nullptr);
}

bool fail_continuation_wait(ContinuationWait& w, std::exception_ptr error) {
  return w.complete(nullptr, std::move(error));
}

void set_continuation_cancel_handler(ContinuationWait& w, std::function<void()> handler) {
  std::lock_guard lock(w.mutex);
  w.own_cancellation = true;
  w.cancel_handler = std::move(handler);
}

bool continuation_waiter_gone(ContinuationWait& w) {
  std::lock_guard lock(w.mutex);
  return w.phase == ContinuationWait::Phase::Gone;
}

Awaitable<void> await_continuation(ContinuationWait& w) {
  auto wait = w.shared_from_this();
  // Named, not a temporary of the co_await expression: docs/compiler-notes.md, "A temporary in
  // a co_await expression is destroyed twice when the coroutine throws later".
  auto park = [&wait](auto handler) {
    std::unique_lock lock(wait->mutex);
    if (wait->phase == ContinuationWait::Phase::Completed) {
      lock.unlock();
      auto hex = asio::get_associated_executor(handler);
      asio::post(hex, asio::append(std::move(handler), error_code{}));
      return;
    }
    wait->phase = ContinuationWait::Phase::Parked;
    wait->ex = asio::get_associated_executor(handler);
    wait->handler.emplace(std::move(handler));
    // The type-erased handler owns the slot now; hook into the slot it exposes. The hook takes
    // the cancellation handler along, so the wait itself never holds it (it may capture what
    // holds the continuation).
    auto slot = asio::get_associated_cancellation_slot(*wait->handler);
    if (slot.is_connected()) slot.template emplace<CancelHook>(CancelHook{wait, std::move(wait->cancel_handler)});
    wait->cancel_handler = nullptr;
    track_parked(wait->ex, wait);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(park, asio::use_awaitable);
  bool own_cancellation = false;
  std::exception_ptr error;
  {
    std::lock_guard lock(wait->mutex);
    own_cancellation = wait->own_cancellation;
    error = wait->error;
  }
  if (!own_cancellation) {
    // Woken, but cancelled before running again: the result is dropped.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw_cancelled();
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace detail

}  // namespace runtime
