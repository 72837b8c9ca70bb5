#pragma once
// The observers of one of the process's shared records (the people's changes, the reach note, the
// open sessions): each record keeps its value and its own lock, and hands each change to this list.
//
// Threads: any. notify calls the observers registered when it starts, on the notifying thread,
// with no lock held, so an observer may end itself or add another; one ended during a notification
// may still be called once for it. The function that ends an observer may be called from any
// thread, more than once, and after the list is gone.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace ambrel_hosting {

template <class... Args>
class ObserverList {
 public:
  using Observer = std::function<void(const Args&...)>;

  /// Adds `observer`; the returned function ends it.
  std::function<void()> add(Observer observer) {
    std::lock_guard lock(state_->mutex);
    const long id = state_->next_id++;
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
    std::map<long, Observer> observers;
    {
      std::lock_guard lock(state_->mutex);
      observers = state_->observers;
    }
    for (const auto& [id, o] : observers) o(args...);
  }

 private:
  struct State {
    std::mutex mutex;
    std::map<long, Observer> observers;
    long next_id = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ambrel_hosting
