/*
 * Reduces actions one at a time on a shared core and turns the effects a reducer returns into
 * running tasks. An action goes from send to reduce, which updates the state, notifies observers,
 * and then recurses into fed-back actions or starts bodies; what those bodies send re-enters
 * through send. Callbacks handed to effects and observations hold the core weakly, so they do
 * nothing once it is gone.
 */
#pragma once
// Template bodies of store.hpp.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/executor.hpp"

namespace feature_store {

template <class State, class Action>
struct Store<State, Action>::Core : std::enable_shared_from_this<Core> {
  Core(State initial, Reducer<State, Action> r, runtime::Executor h, runtime::Executor e)
      : state(std::move(initial)), reducer(std::move(r)), home(std::move(h)), effects(std::move(e)) {}

  State state;
  Reducer<State, Action> reducer;
  runtime::Executor home;
  runtime::Executor effects;
  std::map<std::uint64_t, std::shared_ptr<detail::RunningEffect>> running;
  std::uint64_t next_effect = 0;
  std::map<std::uint64_t, std::function<void(const State&)>> observers;
  std::uint64_t next_observer = 0;
  bool reducing = false;
  std::deque<Action> queued;

  StoreTask send(Action action) {
    // A nested call gets a task that names no effects, because its action has not been reduced
    // yet.
    if (reducing) {
      queued.push_back(std::move(action));
      return StoreTask();
    }
    reducing = true;
    // Clears the flag on every exit, including a throw from the reducer or an observer; if it
    // stayed set, later sends would only queue.
    struct Done {
      bool& flag;
      ~Done() { flag = false; }
    } done{reducing};
    std::vector<std::weak_ptr<detail::RunningEffect>> started;
    reduce(std::move(action), started);
    while (!queued.empty()) {
      Action next = std::move(queued.front());
      queued.pop_front();
      // Effects of queued actions are left out of the returned task, which covers the outer action
      // alone; they are still tracked in running.
      std::vector<std::weak_ptr<detail::RunningEffect>> ignored;
      reduce(std::move(next), ignored);
    }
    return StoreTask(std::move(started));
  }

  void reduce(Action action, std::vector<std::weak_ptr<detail::RunningEffect>>& started) {
    // The reducer changes the state in place, so comparing needs a copy. Observers run before the
    // effect's items: if A feeds back B and both change the state, they are called twice.
    State before = state;
    Effect<Action> effect = reducer(state, action);
    if (!(state == before)) notify();
    for (auto& item : effect.items()) {
      if (item.index() == 0) {
        // Passing the same list on makes the caller's task also cover effects started by fed-back
        // actions.
        reduce(std::move(std::get<0>(item)), started);
      } else {
        started.push_back(start(std::move(std::get<1>(item))));
      }
    }
  }

  std::weak_ptr<detail::RunningEffect> start(typename Effect<Action>::Body body) {
    const auto id = next_effect++;
    std::weak_ptr<Core> weak = this->weak_from_this();
    auto effect = detail::start_effect<Action>(
        effects, home, std::move(body),
        [weak](Action a) {
          if (auto core = weak.lock()) core->send(std::move(a));
        },
        [weak, id] {
          if (auto core = weak.lock()) core->running.erase(id);
        });
    running.emplace(id, effect);
    return effect;
  }

  void notify() {
    // Iterates over a copy, so an observer may add or end observations during the pass without
    // invalidating the loop.
    auto now = observers;
    for (auto& [id, observer] : now) observer(state);
  }
};

template <class State, class Action>
Store<State, Action>::Store(State initial, Reducer<State, Action> reducer, runtime::Executor executor)
    : Store(std::move(initial), std::move(reducer), executor, runtime::application_pool().executor()) {}

template <class State, class Action>
Store<State, Action>::Store(State initial, Reducer<State, Action> reducer, runtime::Executor executor,
                           runtime::Executor effects)
    : core_(std::make_shared<Core>(std::move(initial), std::move(reducer), std::move(executor), std::move(effects))) {}

template <class State, class Action>
Store<State, Action>::~Store() {
  for (auto& [id, effect] : core_->running) effect->cancel();
}

template <class State, class Action>
StoreTask Store<State, Action>::send(Action action) {
  return core_->send(std::move(action));
}

template <class State, class Action>
Observation Store<State, Action>::observe(std::function<void(const State&)> observer) {
  const auto id = core_->next_observer++;
  core_->observers.emplace(id, std::move(observer));
  return Observation([weak = std::weak_ptr<Core>(core_), id] {
    if (auto core = weak.lock()) core->observers.erase(id);
  });
}

}  // namespace feature_store
