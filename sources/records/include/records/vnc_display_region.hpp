#pragma once
// Saved display regions of a screen-sharing connection (named rectangles of
// the remote screen, in remote pixels) and the limits of the scroll-wheel
// sensitivity.
//
// A region as JSON: {"height", "id", "label", "width", "x", "y"}, all required,
// the four numbers whole numbers in the 64-bit range. A list of regions is a
// JSON array (the column "displayRegionsJSON" holds its text; read and write it
// with decode_json / encode_json of std::vector<VNCSavedDisplayRegion>); one
// element that fails fails the list. Nothing relates the fields to one another, and
// repeated ids are not refused.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "records/json_coding.hpp"

namespace records {

struct VNCSavedDisplayRegion {
  std::int64_t height = 0;
  std::string id;
  std::string label;
  std::int64_t width = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;

  static constexpr auto keys() {
    return std::tuple{key("height", &VNCSavedDisplayRegion::height), key("id", &VNCSavedDisplayRegion::id),
                      key("label", &VNCSavedDisplayRegion::label), key("width", &VNCSavedDisplayRegion::width),
                      key("x", &VNCSavedDisplayRegion::x), key("y", &VNCSavedDisplayRegion::y)};
  }
  friend bool operator==(const VNCSavedDisplayRegion& a, const VNCSavedDisplayRegion& b) { return fields_equal(a, b); }
};

/// The permitted range of a scroll-wheel sensitivity (a multiplier of the
/// wheel's own steps), for connections and defaults alike.
struct VNCScrollWheelSensitivity {
  static constexpr double minimum = 0.1;
  static constexpr double maximum = 10.0;
  static constexpr double standard = 1.0;
  /// Finite and within [minimum, maximum].
  static bool isPermitted(double sensitivity) noexcept { return sensitivity >= minimum && sensitivity <= maximum; }
};

}  // namespace records
