/*
 * Builds the initial appearance settings and compares two of them; the icon is held as raw text
 * and so compared as Unicode text, like the id.
 */
#include "terminal_configuration/app_appearance.hpp"

#include "encoding/unicode.hpp"

namespace terminal_configuration {

AppAppearanceSettings AppAppearanceSettings::initial(std::string id) {
  return {std::string(rawValue(kDefaultAppIcon)), std::move(id), kDefaultAppColorScheme};
}

bool operator==(const AppAppearanceSettings& a, const AppAppearanceSettings& b) {
  return encoding::text_equal(a.appIcon, b.appIcon) && encoding::text_equal(a.id, b.id) &&
         a.colorScheme == b.colorScheme;
}

}  // namespace terminal_configuration
