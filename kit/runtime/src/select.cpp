/*
 * Races several coroutines, cancels the losers once one has decided the outcome, and returns the
 * winner's index or throws its error. select_any wraps the branches and passes them to
 * select_core, which spawns each with its own cancellation signal and resumes when the last has
 * ended, not the first. The winner is recorded in a state object shared by the branches. No lock
 * guards any of this, so the selecting coroutine's executor must be serialised.
 */
#include "runtime/select.hpp"

#include "parked.hpp"

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime::detail {

namespace {

using boost::system::error_code;

// Everything below runs on the selecting coroutine's (serialised) executor.
struct SelectImpl final : Parked {
  explicit SelectImpl(std::size_t n) : signals(n), ended(n, false) {}
  std::vector<asio::cancellation_signal> signals;
  // True for a branch that has reported or will never start; such a branch gets no cancellation
  // signal.
  std::vector<bool> ended;
  std::size_t running = 0;
  std::optional<asio::any_completion_handler<void(error_code)>> waiter;
  asio::any_io_executor waiter_ex;

  void cancel_others(std::size_t except) {
    for (std::size_t j = 0; j < signals.size(); ++j) {
      if (j != except && !ended[j]) signals[j].emit(asio::cancellation_type::terminal);
    }
  }
  void abandon() override {
    if (!waiter) return;
    auto dropped = std::move(*waiter);
    waiter.reset();
  }
  void branch_done() {
    // The last branch to end wakes the selector. If it has not parked yet, there is no waiter, and
    // wait_all sees the zero count instead.
    if (--running == 0 && waiter) {
      asio::post(waiter_ex, [h = std::move(*waiter)]() mutable { std::move(h)(error_code{}); });
      waiter.reset();
    }
  }
};

struct CancelAll {
  std::shared_ptr<SelectImpl> impl;
  void operator()(asio::cancellation_type type) const {
    if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
    // An index past the end exempts no branch: with 3 branches, j runs from 0 to 2 and never
    // equals 3.
    impl->cancel_others(impl->signals.size());
  }
};

std::mt19937_64& rng() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

}  // namespace

// The first caller wins and the others are signalled; later callers get false and their error is
// discarded. `ended` is set before the winner check, so losers that report are marked as well.
bool select_decide(SelectState& s, std::size_t i, std::exception_ptr e) {
  auto* impl = static_cast<SelectImpl*>(s.impl);
  impl->ended[i] = true;
  if (s.winner) return false;
  s.winner = i;
  s.error = e;
  impl->cancel_others(i);
  return true;
}

Awaitable<std::size_t> select_core(std::vector<Awaitable<void>> branches, SelectState& state, bool random) {
  auto ex = co_await asio::this_coro::executor;
  const std::size_t n = branches.size();
  auto impl = std::make_shared<SelectImpl>(n);
  state.impl = impl.get();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A branch may decide before the next one is started, so the start order acts as a priority.
  // Unshuffled, lower indices go first.
  if (random) std::shuffle(order.begin(), order.end(), rng());
  // Set in full before the first spawn, so a branch that ends at once cannot bring the count to
  // zero while others are still to start.
  impl->running = n;
  for (std::size_t i : order) {
    if (state.winner) {
      // Decided before this branch started: it never runs.
      impl->ended[i] = true;
      // No completion handler will count this branch down, and without this the selector would
      // wait forever.
      --impl->running;
      continue;
    }
    asio::co_spawn(ex, std::move(branches[i]),
                   asio::bind_cancellation_slot(impl->signals[i].slot(),
                                                [impl](std::exception_ptr) { impl->branch_done(); }));
  }
  // Frees the skipped branches' frames now rather than after the wait.
  branches.clear();
  // Named, not a temporary of the co_await expression: docs/compiler-notes.md, "A temporary in
  // a co_await expression is destroyed twice when the coroutine throws later".
  auto wait_all = [impl](auto handler) {
    if (impl->running == 0) {
      auto hex = asio::get_associated_executor(handler);
      asio::post(hex, asio::append(std::move(handler), error_code{}));
      return;
    }
    impl->waiter_ex = asio::get_associated_executor(handler);
    impl->waiter.emplace(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(*impl->waiter);
    if (slot.is_connected()) slot.template emplace<CancelAll>(CancelAll{impl});
    track_parked(impl->waiter_ex, impl);
  };
  // Losers hold pointers to state and result slots owned by the caller, so returning before they
  // have unwound would leave those pointers dangling.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(wait_all,
                                                                                  asio::use_awaitable);
  state.impl = nullptr;
  if (state.error) std::rethrow_exception(state.error);
  co_return *state.winner;
}

}  // namespace runtime::detail

namespace runtime {

Awaitable<std::size_t> select_any(std::vector<Awaitable<void>> branches) {
  // Without a branch there would be no winner to return.
  if (branches.empty()) throw std::invalid_argument("select_any needs at least one branch");
  detail::SelectState state;
  // Sized up front, because each branch keeps a pointer to its element and growth would move them.
  std::vector<std::optional<std::monostate>> slots(branches.size());
  std::vector<Awaitable<void>> wrapped;
  wrapped.reserve(branches.size());
  for (std::size_t i = 0; i < branches.size(); ++i) {
    wrapped.push_back(detail::select_branch<void>(std::move(branches[i]), &state, i, &slots[i]));
  }
  branches.clear();
  co_return co_await detail::select_core(std::move(wrapped), state, false);
}

}  // namespace runtime
