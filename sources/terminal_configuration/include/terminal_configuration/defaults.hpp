#pragma once
// The defaults and limits of the terminal settings, in one table. New settings
// take the defaults; validation takes the limits; resetKeyRepeat restores the
// two key-repeat defaults.
//
//   setting                  default        accepted
//   fontFamily               "monospace"    not blank (a fontconfig family or alias)
//   fontSize                 13 pt          6 to 72
//   lineHeight               1              0.8 to 3
//   padding                  4 pt           0 to 64
//   minimumContrast          1              1 to 21
//   imageStorageLimitBytes   64 MiB         0 to 1 GiB
//   scrollbackLimit          10 000 lines   0 to 1 000 000
//   keyRepeatDelay           0.5 s          0.1 to 2
//   keyRepeatRate            20 per second  1 to 100
//   bell visual, cursor block (blinking), Option-as-Meta left; of the switches
//   only cursorBlink, scrollToBottomOnInput and selectionClearOnTyping are on
//   (terminal notifications are off: remote programs raise them); theme mode
//   systemPair with the catalog's default light and dark pair, the dark one
//   in the single slot.
//
// Threads: constants; any thread.

#include <cstdint>
#include <string_view>

#include "terminal_themes/theme_catalog.hpp"

namespace terminal_configuration::defaults {

template <class T>
struct Setting {
  T value;  ///< the default
  T min;
  T max;
  /// Within [min, max]; never for NaN.
  constexpr bool accepts(T v) const noexcept { return v >= min && v <= max; }
};

inline constexpr std::string_view fontFamily = "monospace";
inline constexpr Setting<double> fontSize{13, 6, 72};
inline constexpr Setting<double> lineHeight{1, 0.8, 3};
inline constexpr Setting<double> padding{4, 0, 64};
inline constexpr Setting<double> minimumContrast{1, 1, 21};
inline constexpr Setting<std::int64_t> imageStorageLimitBytes{64LL << 20, 0, 1LL << 30};
inline constexpr Setting<std::int64_t> scrollbackLimit{10'000, 0, 1'000'000};
inline constexpr Setting<double> keyRepeatDelay{0.5, 0.1, 2};
inline constexpr Setting<double> keyRepeatRate{20, 1, 100};

inline constexpr bool copyOnSelect = false;
inline constexpr bool cursorBlink = true;
inline constexpr bool fontLigatures = false;
inline constexpr bool fontThicken = false;
inline constexpr bool boldIsBright = false;
inline constexpr bool generatesPalette = false;
inline constexpr bool scrollToBottomOnInput = true;
inline constexpr bool scrollToBottomOnOutput = false;
inline constexpr bool selectionClearOnCopy = false;
inline constexpr bool selectionClearOnTyping = true;
inline constexpr bool terminalNotificationsEnabled = false;

inline constexpr std::string_view singleCatalogThemeID = terminal_themes::kDefaultDarkCatalogThemeID;
inline constexpr std::string_view lightCatalogThemeID = terminal_themes::kDefaultLightCatalogThemeID;
inline constexpr std::string_view darkCatalogThemeID = terminal_themes::kDefaultDarkCatalogThemeID;

}  // namespace terminal_configuration::defaults
