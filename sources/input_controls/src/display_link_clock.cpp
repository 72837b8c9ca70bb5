/*
 * Delivers frame intervals in seconds to a tick callback while a display link exists. start()
 * makes the link from a factory, the link's callback reaches frame() through shared state, and
 * stop() invalidates the link and forgets the last timestamp. The runtime link further down drives
 * the same callback from a timer task.
 */
#include "input_controls/display_link_clock.hpp"

#include "runtime/time.hpp"

namespace input_controls {

DisplayLinkClock::DisplayLinkClock(DisplayLinkFactory makeDisplayLink)
    : makeDisplayLink_(std::move(makeDisplayLink)), state_(std::make_shared<State>(State{this, std::nullopt})) {}

DisplayLinkClock::~DisplayLinkClock() {
  // Cleared first, so a callback that still gets the state finds no clock to call.
  state_->clock = nullptr;
  stop();
}

bool DisplayLinkClock::start() {
  if (link_) return true;
  std::weak_ptr<State> weak = state_;
  link_ = makeDisplayLink_([weak](double timestamp, double target) {
    auto state = weak.lock();
    if (state && state->clock) state->clock->frame(timestamp, target);
  });
  return link_ != nullptr;
}

void DisplayLinkClock::stop() {
  if (link_) link_->invalidate();
  link_.reset();
  state_->timestamp.reset();
}

void DisplayLinkClock::frame(double timestamp, double targetTimestamp) {
  // The first frame after a start has no predecessor and uses the time to its target instead.
  const double interval = state_->timestamp ? timestamp - *state_->timestamp : targetTimestamp - timestamp;
  // Stored before tick(), which may call stop(); storing it afterwards would leave an old
  // timestamp for the next start.
  state_->timestamp = timestamp;
  tick(interval);
}

double seconds(runtime::Instant t) noexcept {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

namespace {

class RuntimeDisplayLink final : public DisplayLink {
 public:
  RuntimeDisplayLink(runtime::Executor executor, runtime::Duration period, runtime::Clock& clock,
                     DisplayLinkCallback callback)
      : valid_(std::make_shared<bool>(true)),
        task_(runtime::spawn<void>(executor, run(clock.now() + period, period, clock, std::move(callback), valid_))) {}
  ~RuntimeDisplayLink() override { invalidate(); }
  void invalidate() override {
    // The abort reaches the task only when its executor runs next; a frame
    // already due by then must not be delivered.
    *valid_ = false;
    task_.abort();
  }

 private:
  // Holds its own share of valid, so the flag can still be read after the link is destroyed, even
  // from inside callback.
  static runtime::Awaitable<void> run(runtime::Instant first, runtime::Duration period, runtime::Clock& clock,
                                      DisplayLinkCallback callback, std::shared_ptr<bool> valid) {
    runtime::Interval frames(first, period, runtime::MissedTick::Delay, clock);
    for (;;) {
      const runtime::Instant deadline = co_await frames.tick();
      if (!*valid) co_return;
      callback(seconds(deadline), seconds(deadline + period));
    }
  }
  std::shared_ptr<bool> valid_;
  runtime::Task<void> task_;
};

}  // namespace

// The clock is held by reference and must outlive the factory and its links.
DisplayLinkFactory runtimeDisplayLink(runtime::Executor executor, runtime::Duration period, runtime::Clock& clock) {
  return [executor, period, &clock](DisplayLinkCallback callback) -> std::unique_ptr<DisplayLink> {
    return std::make_unique<RuntimeDisplayLink>(executor, period, clock, std::move(callback));
  };
}

}  // namespace input_controls
