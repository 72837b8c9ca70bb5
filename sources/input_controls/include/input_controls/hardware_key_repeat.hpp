#pragma once
// A held hardware key sent again after a first wait, then at a steady rate.
//
// The configuration's delay is the first wait in seconds and its rate the
// repeats per second (the repeat wait is 1/rate). A configuration with a value
// that is not finite or outside the terminal settings' limits (delay 0.1-2 s,
// rate 1-100 a second) repeats nothing: a zero wait would flood the remote.
//
// press(key, action) stops any repeat and starts one for `key`: `action` runs
// one delay after the press, then once per repeat wait, each wait starting
// after the previous action returned, for as long as `key` stays the active
// key and the repeat is not stopped. The caller sends the press itself.
// release(key) stops the repeat of that key; stop() stops any (focus lost).
//
// Waits read the clock that dependencies::clock() gave at construction. A wait
// that fails (not by cancellation) while the key is still active clears the
// active key and the task. The repeat task holds the controller weakly;
// destroying the controller cancels it.
//
// Threads: one thread, the executor's (the main thread in the application):
// construct, call and destroy the controller there.

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "dependencies/clock.hpp"
#include "runtime/errors.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace input_controls {

struct HardwareKeyRepeatConfiguration {
  static constexpr double kLeastDelay = 0.1;
  static constexpr double kMostDelay = 2;
  static constexpr double kLeastRate = 1;
  static constexpr double kMostRate = 100;

  double delay = 0.5;
  double rate = 20;

  /// Finite and within the limits.
  bool isUsable() const noexcept {
    return delay >= kLeastDelay && delay <= kMostDelay && rate >= kLeastRate && rate <= kMostRate;
  }
  runtime::Duration firstWait() const;
  runtime::Duration repeatWait() const;
  friend bool operator==(const HardwareKeyRepeatConfiguration&, const HardwareKeyRepeatConfiguration&) = default;
};

template <class Key>
class HardwareKeyRepeatController {
 public:
  HardwareKeyRepeatController(HardwareKeyRepeatConfiguration configuration, runtime::Executor executor)
      : configuration_(configuration),
        executor_(std::move(executor)),
        clock_(&dependencies::clock()),
        state_(std::make_shared<State>()) {}
  ~HardwareKeyRepeatController() { stop(); }
  HardwareKeyRepeatController(const HardwareKeyRepeatController&) = delete;
  HardwareKeyRepeatController& operator=(const HardwareKeyRepeatController&) = delete;

  const HardwareKeyRepeatConfiguration& configuration() const noexcept { return configuration_; }
  const std::optional<Key>& activeKey() const noexcept { return state_->activeKey; }
  bool isRepeating() const noexcept { return state_->repeatTask.has_value(); }

  void press(Key key, std::function<void()> action) {
    stop();
    if (!configuration_.isUsable()) return;
    state_->activeKey = key;
    state_->repeatTask = runtime::spawn<void>(
        executor_, repeat(*clock_, configuration_.firstWait(), state_, std::move(key), std::move(action),
                          configuration_.repeatWait()));
  }
  void release(const Key& key) {
    if (state_->activeKey && *state_->activeKey == key) stop();
  }
  void stop() {
    state_->activeKey.reset();
    state_->repeatTask.reset();  // aborts it
  }
  /// Makes another key the active one without stopping the task (its next
  /// step sees it and ends).
  void setActiveKey(std::optional<Key> key) { state_->activeKey = std::move(key); }

 private:
  struct State {
    std::optional<Key> activeKey;
    std::optional<runtime::Task<void>> repeatTask;
    bool isActive(const Key& key) const { return activeKey && *activeKey == key; }
  };

  static runtime::Awaitable<bool> cancelled() {
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    co_return cs.cancelled() != boost::asio::cancellation_type::none;
  }

  // Waits `d`; false when the wait failed other than by cancellation, which
  // ends the task by throwing.
  static runtime::Awaitable<bool> wait(runtime::Clock& clock, runtime::Duration d) {
    try {
      co_await runtime::sleep(d, clock);
      co_return true;
    } catch (...) {
      if (runtime::is_cancellation(std::current_exception())) throw;
    }
    co_return false;
  }

  static runtime::Awaitable<void> repeat(runtime::Clock& clock, runtime::Duration first, std::weak_ptr<State> weak,
                                         Key key, std::function<void()> action, runtime::Duration every) {
    bool waited = co_await wait(clock, first);
    while (waited) {
      const bool stop = co_await cancelled();
      if (stop) co_return;
      {
        auto state = weak.lock();
        if (!state || !state->isActive(key)) co_return;
      }
      action();
      waited = co_await wait(clock, every);
    }
    const bool stop = co_await cancelled();
    if (stop) co_return;
    if (auto state = weak.lock(); state && state->isActive(key)) {
      state->activeKey.reset();
      if (state->repeatTask) state->repeatTask->detach();
      state->repeatTask.reset();
    }
  }

  HardwareKeyRepeatConfiguration configuration_;
  runtime::Executor executor_;
  runtime::Clock* clock_;
  std::shared_ptr<State> state_;
};

}  // namespace input_controls
