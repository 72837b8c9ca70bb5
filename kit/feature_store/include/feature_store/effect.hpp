#pragma once
// What a reducer hands back besides its state change: nothing, actions to feed
// back at once, or asynchronous work (a kit coroutine) that sends actions back
// to the store through a Send.
//
//   return Effect<Action>::run([host = state.host](Send<Action> send) -> runtime::Awaitable<void> {
//     auto people = co_await dependencies::get<AmbrelInvitesClient>()->people(host);
//     send(Action::peopleResponse(std::move(people)));
//   });
//
// A run effect receives its inputs by value: it runs on the store's effect
// executor while the reducer goes on with later actions, so it must not hold a
// reference into the state.
//
// Send may be called from any thread and any number of times; every action it
// is given reaches the store on the store's executor, in the order sent, unless
// the effect was cancelled before the store got to it, in which case it is
// dropped (so is everything sent after the store went away).
//
// Effects are values: merge() joins several, map() lifts a child feature's
// effect into its parent's actions (see scope.hpp).

#include <functional>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/task.hpp"

namespace feature_store {

/// Hands actions from an effect back to its store.
template <class Action>
class Send {
 public:
  Send() = default;
  explicit Send(std::function<void(Action)> deliver) : deliver_(std::move(deliver)) {}

  void operator()(Action action) const {
    if (deliver_) deliver_(std::move(action));
  }

  /// A Send for a child's actions that delivers them embedded in this one's.
  template <class Child, class Embed>
  Send<Child> map(Embed embed) const {
    return Send<Child>([deliver = deliver_, embed = std::move(embed)](Child child) {
      if (deliver) deliver(embed(std::move(child)));
    });
  }

 private:
  std::function<void(Action)> deliver_;
};

template <class Action>
class Effect {
 public:
  using Body = std::function<runtime::Awaitable<void>(Send<Action>)>;

  /// One piece of an effect: an action to feed back at once, or a body to run.
  using Item = std::variant<Action, Body>;

  Effect() = default;

  static Effect none() { return Effect(); }

  /// Feeds `action` back to the store right after the reducer returns, before
  /// any other action (it never waits for the executor).
  static Effect send(Action action) {
    Effect e;
    e.items_.emplace_back(std::in_place_index<0>, std::move(action));
    return e;
  }

  /// Runs `body` as a task of its own.
  static Effect run(Body body) {
    Effect e;
    e.items_.emplace_back(std::in_place_index<1>, std::move(body));
    return e;
  }

  /// All of `effects`, in order.
  static Effect merge(std::vector<Effect> effects) {
    Effect e;
    for (auto& one : effects) e.append(std::move(one));
    return e;
  }

  void append(Effect other) {
    for (auto& item : other.items_) items_.push_back(std::move(item));
  }

  bool is_none() const noexcept { return items_.empty(); }
  const std::vector<Item>& items() const noexcept { return items_; }
  std::vector<Item>& items() noexcept { return items_; }

  /// This effect in a parent's actions: every action becomes `embed(action)`.
  template <class Parent, class Embed>
  Effect<Parent> map(Embed embed) && {
    Effect<Parent> out;
    for (auto& item : items_) {
      if (item.index() == 0) {
        out.append(Effect<Parent>::send(embed(std::move(std::get<0>(item)))));
      } else {
        out.append(Effect<Parent>::run(
            [body = std::move(std::get<1>(item)), embed](Send<Parent> send) -> runtime::Awaitable<void> {
              return body(send.template map<Action>(embed));
            }));
      }
    }
    return out;
  }

 private:
  std::vector<Item> items_;
};

/// A reducer: changes the state for one action and says what to run next.
template <class State, class Action>
using Reducer = std::function<Effect<Action>(State&, const Action&)>;

}  // namespace feature_store
