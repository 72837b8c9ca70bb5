#pragma once
// What the desktop portal's Settings interface says about appearance, turned
// into an Appearance. A pure core: no bus, no clock.
//
//   org.freedesktop.appearance  color-scheme          u: 1 dark; 2 light; 0 (no
//                                                     preference) or anything else light
//   org.gnome.desktop.interface enable-animations     b: false is Reduce Motion
//   org.gnome.desktop.interface text-scaling-factor   d: the text-scaling factor
//                                                     (1.5 and above: accessibility sizes)
//
// A setting of another type than these, or a factor that is not a finite
// positive number, changes nothing and says so (false); so does any other key.
// Without a portal the values stay at light, motion and factor 1.
//
// Threads: any.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "desktop_portal/appearance.hpp"

namespace desktop_portal {

inline constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
inline constexpr const char* kInterfaceNamespace = "org.gnome.desktop.interface";

/// One setting's value as it came off the bus (only the basic types we read;
/// anything else arrives as monostate).
using SettingValue = std::variant<std::monostate, bool, std::int32_t, std::uint32_t, double, std::string>;

struct PortalSetting {
  std::string name_space;
  std::string key;
  SettingValue value;
};

/// The namespaces to ask the portal for.
std::vector<std::string> followed_namespaces();

/// Applies `setting` to `appearance`; false when it is not one we follow or its
/// value is unusable (the appearance is then unchanged).
bool apply_portal_setting(Appearance& appearance, const PortalSetting& setting);

}  // namespace desktop_portal
