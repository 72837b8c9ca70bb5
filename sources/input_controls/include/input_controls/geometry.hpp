#pragma once
// Points and sizes of view coordinates: points, origin top left, y downward.

namespace input_controls {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

/// A distance or speed on each axis: width horizontal, height vertical.
struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

}  // namespace input_controls
