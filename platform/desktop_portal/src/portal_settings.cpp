/*
 * Matches a setting by namespace and key, checks its type and range, and only then writes the one
 * field it stands for.
 */
#include "desktop_portal/portal_settings.hpp"

#include <cmath>

namespace desktop_portal {

namespace {

constexpr std::uint32_t kPrefersDark = 1;

}  // namespace

std::vector<std::string> followed_namespaces() {
  return {kAppearanceNamespace, kInterfaceNamespace};
}

bool apply_portal_setting(Appearance& appearance, const PortalSetting& setting) {
  if (setting.name_space == kAppearanceNamespace && setting.key == "color-scheme") {
    // Wide enough for both integer types, so a large unsigned number does not wrap into a negative
    // one.
    std::int64_t value = 0;
    if (const auto* u = std::get_if<std::uint32_t>(&setting.value)) {
      value = *u;
    } else if (const auto* i = std::get_if<std::int32_t>(&setting.value)) {
      value = *i;
    } else {
      return false;
    }
    appearance.prefers_dark = value == kPrefersDark;
    return true;
  }
  if (setting.name_space == kInterfaceNamespace && setting.key == "enable-animations") {
    const auto* b = std::get_if<bool>(&setting.value);
    if (b == nullptr) return false;
    appearance.reduce_motion = !*b;
    return true;
  }
  if (setting.name_space == kInterfaceNamespace && setting.key == "text-scaling-factor") {
    const auto* d = std::get_if<double>(&setting.value);
    // Both tests are needed: NaN <= 0 is false, and infinity is positive. The check comes before
    // the write, so a refused factor leaves the old one.
    if (d == nullptr || !std::isfinite(*d) || *d <= 0) return false;
    appearance.text_scaling_factor = *d;
    return true;
  }
  return false;
}

}  // namespace desktop_portal
