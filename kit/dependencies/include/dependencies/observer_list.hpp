#pragma once
// The observers of one changing value: each is added with a callback and ended
// by the function add() returns.
//
//   ObserverList<Entries> observers;
//   auto stop = observers.add([](const Entries& e) { ... });
//   observers.notify(entries);   // every live observer, in the order they were added
//   stop();
//
// Threads: any. notify() calls the observers registered when it starts, on the
// notifying thread, with no lock held, so an observer may end itself or add
// another (called from the next notification on); one ended during a
// notification may still be called once for it. The function that ends an
// observer may be called from any thread, more than once, and after the list
// is gone (it does nothing then). The list is neither copied nor moved: the
// end functions refer to it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace dependencies {

template <class... Args>
class ObserverList {
 public:
  using Observer = std::function<void(const Args&...)>;

  ObserverList() = default;
  ObserverList(const ObserverList&) = delete;
  ObserverList& operator=(const ObserverList&) = delete;

  /// Adds `observer`; the returned function ends it.
  std::function<void()> add(Observer observer) {
    std::lock_guard lock(state_->mutex);
    const std::int64_t id = state_->next_id++;
    state_->observers.emplace(id, std::move(observer));
    return [weak = std::weak_ptr<State>(state_), id] {
      if (const auto state = weak.lock()) {
        std::lock_guard l(state->mutex);
        state->observers.erase(id);
      }
    };
  }

  /// Calls every observer with `args`.
  void notify(const Args&... args) const {
    std::map<std::int64_t, Observer> observers;
    {
      std::lock_guard lock(state_->mutex);
      observers = state_->observers;
    }
    for (const auto& [id, o] : observers) o(args...);
  }

 private:
  // Shared with the end functions, which outlive the list harmlessly through a weak reference.
  struct State {
    std::mutex mutex;
    // By the order of adding: ids count up and are never reused.
    std::map<std::int64_t, Observer> observers;
    std::int64_t next_id = 0;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace dependencies
