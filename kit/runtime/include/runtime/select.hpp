#pragma once
// Select: run several branches at once on the caller's executor; the first to end wins and the
// others are cancelled and waited for. Biased select starts the branches in the order given, so
// among branches ready at once the first listed wins; random select starts them in a random order.
// The result's variant index is the winning branch; a winner's exception is rethrown. Branches
// must run on the caller's (serialised) executor for the losers to take nothing. A loser that
// ends with a value all the same (its operation had completed when the cancellation came) has
// that value dropped: an operation that takes something (a message, bytes from a buffer) checks
// for cancellation before it takes it, as the kit's own waits do.

#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/cancellation.hpp"
#include "runtime/task.hpp"

namespace runtime {

namespace detail {

struct SelectState;

/// Runs the branches to the first end; returns the winner's index or rethrows its exception.
/// Each branch calls select_decide(state, i) when it ends; only the first call wins.
Awaitable<std::size_t> select_core(std::vector<Awaitable<void>> branches, SelectState& state, bool random);

struct SelectState {
  std::optional<std::size_t> winner;
  std::exception_ptr error;
  void* impl = nullptr;  // owned by select_core
};
/// True when branch `i` is the first to end (the caller then keeps its result).
bool select_decide(SelectState& s, std::size_t i, std::exception_ptr e);

template <class T, class Slot>
Awaitable<void> select_branch(Awaitable<T> a, SelectState* s, std::size_t i, Slot* slot) {
  if (s->winner) {
    select_decide(*s, i, nullptr);
    co_return;
  }
  std::exception_ptr err;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(a);
      if (select_decide(*s, i, nullptr)) slot->emplace();
      co_return;
    } else {
      T v = co_await std::move(a);
      if (select_decide(*s, i, nullptr)) slot->emplace(std::move(v));
      co_return;
    }
  } catch (...) {
    err = std::current_exception();
  }
  select_decide(*s, i, err);
}

template <class... Ts, std::size_t... I>
Awaitable<std::variant<ValueOf<Ts>...>> select_impl(bool random, std::index_sequence<I...>,
                                                    Awaitable<Ts>... as) {
  std::tuple<std::optional<ValueOf<Ts>>...> slots;
  SelectState state;
  std::vector<Awaitable<void>> branches;
  branches.reserve(sizeof...(Ts));
  (branches.push_back(select_branch<Ts>(std::move(as), &state, I, &std::get<I>(slots))), ...);
  std::size_t w = co_await select_core(std::move(branches), state, random);
  std::optional<std::variant<ValueOf<Ts>...>> out;
  ((w == I ? (void)out.emplace(std::in_place_index<I>, std::move(*std::get<I>(slots))) : (void)0), ...);
  co_return std::move(*out);
}

}  // namespace detail

/// The first branch to end wins; among branches ready together, the first listed.
template <class... Ts>
Awaitable<std::variant<ValueOf<Ts>...>> select_biased(Awaitable<Ts>... branches) {
  return detail::select_impl<Ts...>(false, std::index_sequence_for<Ts...>{}, std::move(branches)...);
}

/// The first branch to end wins; branches ready together win at random.
template <class... Ts>
Awaitable<std::variant<ValueOf<Ts>...>> select_random(Awaitable<Ts>... branches) {
  return detail::select_impl<Ts...>(true, std::index_sequence_for<Ts...>{}, std::move(branches)...);
}

/// The first of a list of branches to end wins; among branches ready at once, the first listed.
/// Returns the winner's index (or rethrows its exception) once the others were cancelled and
/// ended. For a number of branches known only at run time; at least one branch.
Awaitable<std::size_t> select_any(std::vector<Awaitable<void>> branches);

/// Runs `op` until it ends or `token` is cancelled; then `op` is cancelled and the cancellation
/// error is thrown. With `token` already cancelled, `op` does not start.
template <class T>
Awaitable<ValueOf<T>> with_cancellation(CancellationToken token, Awaitable<T> op) {
  token.throw_if_cancelled();
  auto r = co_await select_biased(std::move(op), token.cancelled());
  if (r.index() == 1) throw_cancelled();
  co_return std::move(std::get<0>(r));
}

}  // namespace runtime
