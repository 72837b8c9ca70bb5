#pragma once
// The desktop's appearance as the portal's Settings interface gives it: the
// colour-scheme preference, Reduce Motion and the text-scaling factor. A plain
// value; the application maps it to what its views adapt to.
//
// Threads: any.

namespace desktop_portal {

struct Appearance {
  bool prefers_dark = false;         ///< "color-scheme" 1; any other value, or none, is light
  bool reduce_motion = false;        ///< "enable-animations" false
  double text_scaling_factor = 1.0;  ///< "text-scaling-factor"; 1.0 is normal
  friend bool operator==(const Appearance&, const Appearance&) = default;
};

}  // namespace desktop_portal
