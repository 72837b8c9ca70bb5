#pragma once
// A touch scroll that goes on moving after the finger lifts, sent to the remote
// system as wheel ticks (12 points a tick).
//
// The owner feeds it the one-finger scroll of the touch gestures:
//   touchDown(at)     a finger went down: stops a coast (returns whether one
//                     was running, the answer to stopsCoasting)
//   scroll(phase)     began/changed move by the translation at once; ended
//                     starts coasting at the lift-off velocity; cancelled stops
// Distances are view points times scale(). Every frame of the clock moves the
// pending distance by velocity × interval (the interval clamped to 0.1 s, so a
// stall does not jump), slows the velocity by 0.95 per 1/60 s and sends the
// whole ticks with the location. Coasting stops below 20 points a second, on a
// touch, or on cancel. Ticks carry the distance's sign.
//
// Threads: the thread of the clock's link (the main thread); not thread-safe.

#include <functional>
#include <optional>

#include "diagnostics/result.hpp"
#include "input_controls/display_link_clock.hpp"
#include "input_controls/geometry.hpp"
#include "input_controls/scroll_wheel.hpp"
#include "input_controls/touch_gestures.hpp"

namespace input_controls {

struct TouchScrollMotion {
  Size pending;
  Size velocity;
};

class CoastingScroll {
 public:
  static constexpr double kPointsPerTick = 12;
  static constexpr double kDecayPerSixtieth = 0.95;
  static constexpr double kStopSpeed = 20;
  static constexpr double kLongestInterval = 0.1;

  using Scale = std::function<double()>;
  using Send = std::function<void(Point, ScrollWheelTicks)>;

  /// Fails when the maximum is below 1.
  static diagnostics::Result<std::unique_ptr<CoastingScroll>, ScrollWheelAccumulatorError> make(
      std::optional<std::int64_t> maximumTicksPerInput, DisplayLinkFactory makeDisplayLink, Scale scale, Send send);

  const std::optional<Point>& location() const noexcept { return location_; }
  bool isTouching() const noexcept { return isTouching_; }
  bool isCoasting() const noexcept { return clock_.isRunning(); }
  const ScrollWheelAccumulator& accumulator() const noexcept { return accumulator_; }
  const TouchScrollMotion& motion() const noexcept { return motion_; }

  bool touchDown(Point at);
  void scroll(const DesktopTouchGestures::ScrollPhase& phase);

 private:
  CoastingScroll(ScrollWheelAccumulator accumulator, DisplayLinkFactory makeDisplayLink, Scale scale, Send send);
  void move(Size distance);
  void frame(double interval);
  void halt();

  std::optional<Point> location_;
  bool isTouching_ = false;
  ScrollWheelAccumulator accumulator_;
  TouchScrollMotion motion_;
  DisplayLinkClock clock_;
  Scale scale_;
  Send send_;
};

}  // namespace input_controls
