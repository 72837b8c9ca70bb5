/*
 * Runs a coroutine body on another executor while the caller waits on its own. run_on spawns the
 * body and then parks the caller's handler in a shared record; the body's end and the parking meet
 * under a mutex, and whichever comes second posts the handler. Cancelling the caller is passed on
 * to the body and does not end the wait, so the caller resumes after the body is over. Actor puts
 * a strand on top of an executor.
 */
#include <atomic>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/actor.hpp"

#include "parked.hpp"

namespace runtime {

namespace detail {

namespace {

using boost::system::error_code;

// One run of a body on another executor, awaited from the caller's.
struct RunOn final : Parked {
  Executor ex;
  asio::cancellation_signal signal;  // used on `ex` only
  bool body_done = false;            // on `ex` only
  std::mutex mutex;
  bool finished = false;
  // Needs no lock of its own: it is written before complete() takes the mutex and read only after
  // the caller has been resumed through it.
  std::exception_ptr error;
  std::optional<asio::any_completion_handler<void(error_code)>> waiter;
  asio::any_io_executor waiter_ex;

  // The body is not cancelled from here; when it ends, complete() finds no waiter and only sets
  // the flag.
  void abandon() override {
    std::optional<asio::any_completion_handler<void(error_code)>> dropped;
    {
      std::lock_guard lock(mutex);
      if (!waiter) return;
      dropped.emplace(std::move(*waiter));
      waiter.reset();
    }
  }

  void complete() {
    std::lock_guard lock(mutex);
    finished = true;
    if (waiter) {
      asio::post(waiter_ex, [h = std::move(*waiter)]() mutable { std::move(h)(error_code{}); });
      waiter.reset();
    }
  }
};

Awaitable<void> run_body(std::shared_ptr<RunOn> r, Awaitable<void> body) {
  try {
    co_await std::move(body);
  } catch (...) {
    r->error = std::current_exception();
  }
  // Set before the caller is woken, so a cancellation that reaches `ex` late finds it and emits
  // nothing.
  r->body_done = true;
  r->complete();
}

// Requests arrive on the caller's side, but a cancellation_signal is not thread-safe, so the emit
// is posted to `ex`. Requests without the terminal bit are ignored. The lambda holds its own
// pointer because the hook may be gone from the slot by the time it runs.
struct ForwardCancel {
  std::shared_ptr<RunOn> run;
  void operator()(asio::cancellation_type type) const {
    if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
    auto r = run;
    asio::post(r->ex, [r] {
      if (!r->body_done) r->signal.emit(asio::cancellation_type::terminal);
    });
  }
};

}  // namespace

Awaitable<void> run_on(Executor ex, Awaitable<void> body) {
  auto r = std::make_shared<RunOn>();
  r->ex = ex;
  // The empty completion handler is there for its capture: it keeps the record, and so the signal,
  // alive as long as the spawned coroutine is bound to its slot.
  asio::co_spawn(ex, run_body(r, std::move(body)),
                 asio::bind_cancellation_slot(r->signal.slot(), [r](std::exception_ptr) {}));
  // Named, not a temporary of the co_await expression: docs/compiler-notes.md, "A temporary in
  // a co_await expression is destroyed twice when the coroutine throws later".
  auto wait_done = [r](auto handler) {
    std::unique_lock lock(r->mutex);
    // The body can end before the caller parks. The handler is then posted, as an asio operation
    // must not complete inside its own initiation.
    if (r->finished) {
      lock.unlock();
      auto wex = asio::get_associated_executor(handler);
      asio::post(wex, asio::append(std::move(handler), error_code{}));
      return;
    }
    r->waiter_ex = asio::get_associated_executor(handler);
    r->waiter.emplace(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(*r->waiter);
    if (slot.is_connected()) slot.template emplace<ForwardCancel>(ForwardCancel{r});
    track_parked(r->waiter_ex, r);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(wait_done,
                                                                                  asio::use_awaitable);
  if (r->error) std::rethrow_exception(r->error);
}

}  // namespace detail

Actor::Actor(const Executor& ex) : strand_(asio::make_strand(ex)) {}

bool Actor::running_in_this_thread() const noexcept {
  // Null when the stored executor is of another type, and the answer is then no.
  auto* s = strand_.target<asio::strand<asio::any_io_executor>>();
  return s != nullptr && s->running_in_this_thread();
}

}  // namespace runtime
