#pragma once
// Point distances turned into whole wheel ticks.
//
// An accumulator adds each input's distance to its remainder and takes the
// whole ticks out, rounding toward zero, with the sign of the distance. One
// input gives at most maximumTicksPerInput ticks an axis (10 000 when absent);
// the whole ticks beyond that are dropped, the part of a tick is kept. A
// distance that is not finite is ignored. Made only through make(): points per
// tick finite and above zero, a maximum of at least 1.
//
// The normalizer takes a desktop scroll input: pixel deltas, or any input with
// a scroll phase, are precise (12 points a tick); otherwise the angle delta is
// discrete (120 units, one wheel notch, a tick). Switching between the two
// kinds clears the remainder of the other.
//
// Threads: values; any thread.

#include <cstdint>
#include <optional>

#include "diagnostics/result.hpp"
#include "input_controls/geometry.hpp"

namespace input_controls {

struct ScrollWheelTicks {
  std::int64_t horizontal = 0;
  std::int64_t vertical = 0;
  bool isZero() const noexcept { return horizontal == 0 && vertical == 0; }
  friend bool operator==(const ScrollWheelTicks&, const ScrollWheelTicks&) = default;
};

enum class ScrollWheelAccumulatorError {
  InvalidPointsPerTick,         ///< zero, negative, infinite or not a number
  InvalidMaximumTicksPerInput,  ///< below 1
};

struct ScrollWheelAccumulator {
  static constexpr std::int64_t kDefaultMaximumTicksPerInput = 10'000;

  std::optional<std::int64_t> maximumTicksPerInput;
  double pointsPerTick = 1;
  Size remainder;

  static diagnostics::Result<ScrollWheelAccumulator, ScrollWheelAccumulatorError> make(
      double pointsPerTick, std::optional<std::int64_t> maximumTicksPerInput);

  /// Adds a distance in points and takes out the whole ticks.
  ScrollWheelTicks add(Size delta) noexcept;

  friend bool operator==(const ScrollWheelAccumulator&, const ScrollWheelAccumulator&) = default;

 private:
  std::int64_t take(double delta, double& rest) const noexcept;
};

/// One scroll input of a desktop pointer.
struct DesktopScrollInput {
  Size pixelDelta;     ///< points, from a touchpad; zero when none
  Size angleDelta;     ///< eighths of a degree, from a wheel; 120 a notch
  bool hasScrollPhase = false;
};

struct DesktopScrollNormalizer {
  static constexpr double kPrecisePointsPerTick = 12;
  static constexpr double kDiscreteUnitsPerTick = 120;

  ScrollWheelAccumulator precise = *ScrollWheelAccumulator::make(kPrecisePointsPerTick, std::nullopt);
  ScrollWheelAccumulator discrete = *ScrollWheelAccumulator::make(kDiscreteUnitsPerTick, std::nullopt);
  std::optional<bool> lastWasPrecise;

  ScrollWheelTicks ticks(const DesktopScrollInput& input) noexcept;
};

}  // namespace input_controls
