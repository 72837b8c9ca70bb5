// Portal settings to the desktop's appearance, from a table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "desktop_portal/portal_settings.hpp"

namespace {

using desktop_portal::Appearance;
using desktop_portal::apply_portal_setting;
using desktop_portal::PortalSetting;

// Short names for the table; the last check of the test spells both namespaces out, so a changed
// constant does not go unnoticed.
constexpr const char* appearance_ns = desktop_portal::kAppearanceNamespace;
constexpr const char* interface_ns = desktop_portal::kInterfaceNamespace;

// Runs each row on a fresh copy of `start`, so rows do not affect one another and their order does
// not matter.
TEST(PortalSettings, EachFollowedSettingAndItsUnusableForms) {
  const Appearance start{false, false, 1.0};
  struct Case {
    const char* what;
    PortalSetting setting;
    // Tells an accepted setting that changes nothing from a refused one: color-scheme 2 gives true
    // and the text "dark" gives false, though both leave `start` as it was.
    bool applied;
    // The whole value is compared, so a row also fails when a setting touches a field that is not
    // its own.
    Appearance result;
  };
  // The C++ type of each value picks the variant's alternative, which is why the numbers are
  // spelled with their width: uint32_t{1} and int32_t{1} take different branches yet must both
  // mean dark.
  const Case cases[] = {
      {"1 is dark", {appearance_ns, "color-scheme", std::uint32_t{1}}, true, {true, false, 1.0}},
      {"2 is light", {appearance_ns, "color-scheme", std::uint32_t{2}}, true, start},
      {"0 (no preference) is light", {appearance_ns, "color-scheme", std::uint32_t{0}}, true, start},
      {"an unknown number is light", {appearance_ns, "color-scheme", std::uint32_t{7}}, true, start},
      {"a signed 1 is dark too", {appearance_ns, "color-scheme", std::int32_t{1}}, true, {true, false, 1.0}},
      {"a text is unusable", {appearance_ns, "color-scheme", std::string("dark")}, false, start},
      {"animations off is Reduce Motion",
       {interface_ns, "enable-animations", false},
       true,
       {false, true, 1.0}},
      {"animations on", {interface_ns, "enable-animations", true}, true, start},
      {"a number for a switch is unusable",
       {interface_ns, "enable-animations", std::uint32_t{0}},
       false,
       start},
      {"a factor", {interface_ns, "text-scaling-factor", 1.5}, true, {false, false, 1.5}},
      {"a zero factor is unusable", {interface_ns, "text-scaling-factor", 0.0}, false, start},
      {"a negative factor is unusable", {interface_ns, "text-scaling-factor", -2.0}, false, start},
      {"NaN is unusable", {interface_ns, "text-scaling-factor", std::nan("")}, false, start},
      {"infinity is unusable",
       {interface_ns, "text-scaling-factor", std::numeric_limits<double>::infinity()},
       false,
       start},
      {"another key", {interface_ns, "font-name", std::string("Sans 11")}, false, start},
      {"the key in another namespace", {interface_ns, "color-scheme", std::uint32_t{1}}, false, start},
      {"an unreadable value", {appearance_ns, "color-scheme", std::monostate{}}, false, start},
  };
  for (const auto& c : cases) {
    Appearance a = start;
    // The label is printed on failure, as the line number is the same for all rows.
    EXPECT_EQ(apply_portal_setting(a, c.setting), c.applied) << c.what;
    EXPECT_EQ(a, c.result) << c.what;
  }
  // Vectors compare in order, so this fixes the sequence of the namespaces as well as their names.
  EXPECT_EQ(desktop_portal::followed_namespaces(),
            (std::vector<std::string>{"org.freedesktop.appearance", "org.gnome.desktop.interface"}));
}

}  // namespace
