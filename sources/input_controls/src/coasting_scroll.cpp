/*
 * Turns the phases of a one-finger scroll into whole wheel ticks, and keeps ticks coming from a
 * decaying velocity once the finger has lifted. scroll() moves while the finger is down; its Ended
 * phase starts the clock, whose tick runs frame() until the speed falls below kStopSpeed. Both
 * share one accumulator, so the part of a tick the finger left over carries into the coast.
 */
#include "input_controls/coasting_scroll.hpp"

#include <algorithm>
#include <cmath>

namespace input_controls {

diagnostics::Result<std::unique_ptr<CoastingScroll>, ScrollWheelAccumulatorError> CoastingScroll::make(
    std::optional<std::int64_t> maximumTicksPerInput, DisplayLinkFactory makeDisplayLink, Scale scale, Send send) {
  auto accumulator = ScrollWheelAccumulator::make(kPointsPerTick, maximumTicksPerInput);
  if (!accumulator) return accumulator.error();
  return std::unique_ptr<CoastingScroll>(
      new CoastingScroll(*accumulator, std::move(makeDisplayLink), std::move(scale), std::move(send)));
}

CoastingScroll::CoastingScroll(ScrollWheelAccumulator accumulator, DisplayLinkFactory makeDisplayLink, Scale scale,
                               Send send)
    : accumulator_(accumulator), clock_(std::move(makeDisplayLink)), scale_(std::move(scale)), send_(std::move(send)) {
  // Captures this, so the object must keep its address; make() hands it out behind a unique_ptr.
  clock_.tick = [this](double interval) { frame(interval); };
}

bool CoastingScroll::touchDown(Point at) {
  // Read first, because halt() stops the clock.
  const bool wasCoasting = clock_.isRunning();
  halt();
  isTouching_ = true;
  location_ = at;
  return wasCoasting;
}

void CoastingScroll::scroll(const DesktopTouchGestures::ScrollPhase& phase) {
  using Scroll = DesktopTouchGestures::Scroll;
  if (const auto* began = std::get_if<Scroll::Began>(&phase)) {
    halt();
    isTouching_ = true;
    location_ = began->at;
    move(began->translation);
  } else if (const auto* changed = std::get_if<Scroll::Changed>(&phase)) {
    move(changed->translation);
  } else if (const auto* ended = std::get_if<Scroll::Ended>(&phase)) {
    move(ended->translation);
    isTouching_ = false;
    const double s = scale_();
    // The scale at lift is kept for the whole coast; frame() doesn't ask again.
    motion_.velocity = Size{ended->velocity.width * s, ended->velocity.height * s};
    if (std::hypot(motion_.velocity.width, motion_.velocity.height) >= kStopSpeed) clock_.start();
  } else {
    halt();
    isTouching_ = false;
  }
}

void CoastingScroll::move(Size distance) {
  const double s = scale_();
  auto ticks = accumulator_.add({distance.width * s, distance.height * s});
  if (!ticks.isZero() && location_) send_(*location_, ticks);
}

void CoastingScroll::frame(double interval) {
  if (isTouching_ || !std::isfinite(interval)) {
    halt();
    return;
  }
  const double dt = std::clamp(interval, 0.0, kLongestInterval);
  motion_.pending.width += motion_.velocity.width * dt;
  motion_.pending.height += motion_.velocity.height * dt;
  // The decay is per sixtieth of a second, so a frame of 1/30 s applies it twice and the coast
  // slows alike at any frame rate.
  const double decay = std::pow(kDecayPerSixtieth, dt * 60);
  motion_.velocity = Size{motion_.velocity.width * decay, motion_.velocity.height * decay};
  auto ticks = accumulator_.add(motion_.pending);
  // The accumulator keeps the remainder itself; distance left here would be counted twice.
  motion_.pending = {};
  if (!ticks.isZero() && location_) send_(*location_, ticks);
  if (std::hypot(motion_.velocity.width, motion_.velocity.height) < kStopSpeed) halt();
}

void CoastingScroll::halt() {
  clock_.stop();
  motion_ = {};
}

}  // namespace input_controls
