#pragma once
// Shared state: one value that many readers see, loaded from somewhere and
// kept current by a subscription.
//
// A key names the value (its identifier), says how to load it and how to
// follow its changes:
//
//   SharedKey<Entries> key{"ambrelDirectory", load, subscribe};
//   auto directory = dependencies::shared(key, Entries{});   // one per identifier
//   Entries now = directory->get();                          // loads on first use
//   auto stop = directory->observe([](const Entries& e) { ... });
//
// Until the first get() readers would see the default; the first get() loads
// (synchronously) and subscribes, and every value the subscription delivers
// replaces the held one and reaches the observers, on the delivering thread,
// with no lock held. Destroying a SharedValue ends its subscription.
// Hold a SharedValue by shared_ptr (shared() does): deliveries reach only such
// a value. Every function is thread-safe.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>

#include "dependencies/observer_list.hpp"

namespace dependencies {

template <class V>
struct SharedKey {
  std::string identifier;
  /// The current value.
  std::function<V()> load;
  /// Registers `deliver` for every new value; returns what ends the registration.
  std::function<std::function<void()>(std::function<void(V)> deliver)> subscribe;
};

template <class V>
class SharedValue : public std::enable_shared_from_this<SharedValue<V>> {
 public:
  SharedValue(SharedKey<V> key, V default_value) : key_(std::move(key)), value_(std::move(default_value)) {}
  ~SharedValue() {
    if (cancel_) cancel_();
  }
  SharedValue(const SharedValue&) = delete;
  SharedValue& operator=(const SharedValue&) = delete;

  const std::string& identifier() const { return key_.identifier; }

  /// The value held now; the first call loads it and starts following it.
  V get() {
    std::unique_lock lock(mutex_);
    if (!started_) {
      started_ = true;
      value_ = key_.load();
      if (key_.subscribe) {
        std::weak_ptr<SharedValue> weak = this->weak_from_this();
        // Made without the lock: a delivery may come at once.
        lock.unlock();
        auto cancel = key_.subscribe([weak](V v) {
          if (auto self = weak.lock()) self->deliver(std::move(v));
        });
        lock.lock();
        cancel_ = std::move(cancel);
      }
    }
    return value_;
  }

  /// Calls `observer` with each new value; the returned function ends it.
  std::function<void()> observe(std::function<void(const V&)> observer) { return observers_.add(std::move(observer)); }

 private:
  void deliver(V v) {
    {
      std::lock_guard lock(mutex_);
      value_ = v;
    }
    observers_.notify(v);
  }

  SharedKey<V> key_;
  std::mutex mutex_;
  V value_;
  bool started_ = false;
  std::function<void()> cancel_;
  ObserverList<V> observers_;
};

namespace detail {
// The process's shared value of `identifier`, made by `make` on first use.
// Throws std::logic_error when the identifier holds a value of another type.
std::shared_ptr<void> shared_slot(const std::string& identifier, std::type_index type,
                                  const std::function<std::shared_ptr<void>()>& make);
}  // namespace detail

/// The process's one SharedValue for `key.identifier`; `key` and
/// `default_value` are used only when it is made.
template <class V>
std::shared_ptr<SharedValue<V>> shared(SharedKey<V> key, V default_value) {
  const std::string id = key.identifier;
  return std::static_pointer_cast<SharedValue<V>>(detail::shared_slot(id, typeid(V), [&] {
    return std::static_pointer_cast<void>(std::make_shared<SharedValue<V>>(std::move(key), std::move(default_value)));
  }));
}

}  // namespace dependencies
