#pragma once
// The store of a feature: holds its state, runs its reducer for each action and
// starts the effects the reducer returns.
//
//   feature_store::Store<MenuState, MenuAction> store(MenuState{}, menu_reducer,
//                                                     ui_runtime::main_thread_executor());
//   auto task = store.send(MenuAction::task());   // long-running listening effect
//   auto stop = store.observe([](const MenuState& s) { render(s); });
//
// Threads: the store belongs to the thread its executor runs on (the UI thread
// in the application): send(), state(), observe() and the destructor are called
// there only. Effects run as kit tasks on the effect executor (the application
// pool unless another is given); the actions they send come back through the
// store's executor and are reduced there, one at a time.
//
// Order: send() reduces its action and then every action its effect feeds back
// with Effect::send, before it returns; a send() made while the store is
// reducing (from an observer, say) is queued and reduced after the current one.
// Observers are called after each reduced action whose state differs from the
// state before it (State needs ==).
//
// Cancellation: StoreTask::cancel() cancels the run effects that one send()
// started; destroying the store cancels all of them. A cancelled effect is
// aborted at its next suspension point and nothing it sent that the store has
// not yet reduced is delivered. An effect whose body throws anything other than
// its cancellation reports an issue and ends; the store goes on.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "feature_store/effect.hpp"
#include "feature_store/running_effect.hpp"
#include "runtime/task.hpp"

namespace feature_store {

/// The run effects that one send() started.
class StoreTask {
 public:
  StoreTask() = default;
  explicit StoreTask(std::vector<std::weak_ptr<detail::RunningEffect>> effects) : effects_(std::move(effects)) {}

  /// Cancels those effects; what they send from now on is dropped.
  void cancel() const;
  /// Whether any of them still runs.
  bool is_running() const;

 private:
  std::vector<std::weak_ptr<detail::RunningEffect>> effects_;
};

/// Ends an observation when destroyed (or on reset()). Movable.
class Observation {
 public:
  Observation() = default;
  explicit Observation(std::function<void()> end) : end_(std::move(end)) {}
  ~Observation() { reset(); }
  Observation(Observation&& other) noexcept : end_(std::exchange(other.end_, {})) {}
  Observation& operator=(Observation&& other) noexcept {
    if (this != &other) {
      reset();
      end_ = std::exchange(other.end_, {});
    }
    return *this;
  }
  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;

  void reset() {
    if (auto end = std::exchange(end_, {})) end();
  }

 private:
  std::function<void()> end_;
};

template <class State, class Action>
class Store {
 public:
  Store(State initial, Reducer<State, Action> reducer, runtime::Executor executor);
  Store(State initial, Reducer<State, Action> reducer, runtime::Executor executor, runtime::Executor effects);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  /// Reduces `action` now (or after the action being reduced) and starts its effects.
  StoreTask send(Action action);

  const State& state() const noexcept { return core_->state; }

  /// Calls `observer` with the state after every action that changed it.
  [[nodiscard]] Observation observe(std::function<void(const State&)> observer);

  /// Run effects started and not yet ended.
  std::size_t running_effects() const noexcept { return core_->running.size(); }

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

/// A view onto a part of a parent store: the child's state read from the
/// parent's, the child's actions sent embedded in the parent's. It does not own
/// the parent, which must outlive it.
template <class ChildState, class ChildAction>
class ScopedStore {
 public:
  template <class State, class Action, class Get, class Embed>
  ScopedStore(Store<State, Action>& parent, Get get, Embed embed)
      : read_([&parent, get] { return get(parent.state()); }),
        send_([&parent, embed](ChildAction a) { return parent.send(embed(std::move(a))); }),
        observe_([&parent, get](std::function<void(const ChildState&)> o) {
          return parent.observe([get, o = std::move(o), last = std::make_shared<ChildState>(get(parent.state()))](
                                    const State& s) {
            ChildState now = get(s);
            if (now == *last) return;
            *last = now;
            o(now);
          });
        }) {}

  ChildState state() const { return read_(); }
  StoreTask send(ChildAction action) const { return send_(std::move(action)); }
  /// Calls `observer` after each action that changed the child's part.
  [[nodiscard]] Observation observe(std::function<void(const ChildState&)> observer) const {
    return observe_(std::move(observer));
  }

 private:
  std::function<ChildState()> read_;
  std::function<StoreTask(ChildAction)> send_;
  std::function<Observation(std::function<void(const ChildState&)>)> observe_;
};

}  // namespace feature_store

#include "feature_store/detail/store_impl.hpp"
