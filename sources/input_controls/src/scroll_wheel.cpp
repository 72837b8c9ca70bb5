/*
 * Turns scroll distances into whole wheel ticks and carries the unused part of a tick to the next
 * input, separately for each axis. The normalizer sends an input to one of two accumulators, by
 * pixels or by angle. When the kind of input changes, it clears the leftover of the kind it is
 * leaving.
 */
#include "input_controls/scroll_wheel.hpp"

#include <cmath>

namespace input_controls {

diagnostics::Result<ScrollWheelAccumulator, ScrollWheelAccumulatorError> ScrollWheelAccumulator::make(
    double pointsPerTick, std::optional<std::int64_t> maximumTicksPerInput) {
  if (!std::isfinite(pointsPerTick) || !(pointsPerTick > 0)) return ScrollWheelAccumulatorError::InvalidPointsPerTick;
  if (maximumTicksPerInput && *maximumTicksPerInput < 1) return ScrollWheelAccumulatorError::InvalidMaximumTicksPerInput;
  ScrollWheelAccumulator a;
  a.maximumTicksPerInput = maximumTicksPerInput;
  a.pointsPerTick = pointsPerTick;
  return a;
}

std::int64_t ScrollWheelAccumulator::take(double delta, double& rest) const noexcept {
  if (!std::isfinite(delta)) return 0;
  const std::int64_t most = maximumTicksPerInput.value_or(kDefaultMaximumTicksPerInput);
  double sum = rest + delta;
  if (!std::isfinite(sum)) {
    // Two huge distances of one sign: far beyond any cap.
    rest = 0;
    return sum > 0 ? most : -most;
  }
  const double whole = std::trunc(sum / pointsPerTick);
  // fmod keeps the sign of the sum and the rest stays below one tick: at 12 points per tick, -30
  // gives -2 ticks and leaves -6. It is taken before the cap, so ticks above the cap are dropped,
  // not paid out by later input.
  rest = std::fmod(sum, pointsPerTick);
  // Compared as doubles first: only a count below the cap (so within the
  // range of a 64-bit integer) is ever converted.
  if (std::fabs(whole) >= static_cast<double>(most)) return whole > 0 ? most : -most;
  return static_cast<std::int64_t>(whole);
}

ScrollWheelTicks ScrollWheelAccumulator::add(Size delta) noexcept {
  return {take(delta.width, remainder.width), take(delta.height, remainder.height)};
}

ScrollWheelTicks DesktopScrollNormalizer::ticks(const DesktopScrollInput& input) noexcept {
  const bool isPrecise = input.hasScrollPhase || input.pixelDelta != Size{};
  if (lastWasPrecise && *lastWasPrecise != isPrecise) (isPrecise ? discrete : precise).remainder = {};
  lastWasPrecise = isPrecise;
  return isPrecise ? precise.add(input.pixelDelta) : discrete.add(input.angleDelta);
}

}  // namespace input_controls
