#pragma once
// "terminalConfigurationRecords": the terminal settings, one row
// (kTerminalConfigurationID), in the table's own column order (not the value's:
// darkThemeReference is 6th, lightThemeReference 12th, updatedAt last).
//
// The enumeration columns (bellBehavior, cursorShape, optionAsMeta, themeMode)
// and the theme reference columns are plain text: reading a row never judges
// them. Loading the settings does (terminal_settings_store.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "records/table.hpp"
#include "terminal_configuration/terminal_configuration.hpp"

namespace records {

/// The `id` of the one terminal settings row.
inline constexpr std::string_view kTerminalConfigurationID = "terminalConfiguration";

struct TerminalConfigurationRecord {
  std::string id;
  std::string bellBehavior;
  bool copyOnSelect = false;
  bool cursorBlink = false;
  std::string cursorShape;
  std::string darkThemeReference;
  std::string fontFamily;
  double fontSize = 0;
  std::int64_t imageStorageLimitBytes = 0;
  double keyRepeatDelay = 0;
  double keyRepeatRate = 0;
  std::string lightThemeReference;
  double minimumContrast = 0;
  std::string optionAsMeta;
  bool fontLigatures = false;
  double lineHeight = 0;
  bool fontThicken = false;
  double padding = 0;
  bool boldIsBright = false;
  bool generatesPalette = false;
  std::int64_t scrollbackLimit = 0;
  bool scrollToBottomOnInput = false;
  bool scrollToBottomOnOutput = false;
  bool selectionClearOnCopy = false;
  bool selectionClearOnTyping = false;
  bool terminalNotificationsEnabled = false;
  std::string themeReference;
  std::string themeMode;
  Date updatedAt{};

  static constexpr std::string_view tableName = "terminalConfigurationRecords";
  static constexpr std::string_view primaryKey = "id";
  template <class R>
  static constexpr auto columnsOf() {
    return std::tuple{column("id", &R::id),
                      column("bellBehavior", &R::bellBehavior),
                      column("copyOnSelect", &R::copyOnSelect),
                      column("cursorBlink", &R::cursorBlink),
                      column("cursorShape", &R::cursorShape),
                      column("darkThemeReference", &R::darkThemeReference),
                      column("fontFamily", &R::fontFamily),
                      column("fontSize", &R::fontSize),
                      column("imageStorageLimitBytes", &R::imageStorageLimitBytes),
                      column("keyRepeatDelay", &R::keyRepeatDelay),
                      column("keyRepeatRate", &R::keyRepeatRate),
                      column("lightThemeReference", &R::lightThemeReference),
                      column("minimumContrast", &R::minimumContrast),
                      column("optionAsMeta", &R::optionAsMeta),
                      column("fontLigatures", &R::fontLigatures),
                      column("lineHeight", &R::lineHeight),
                      column("fontThicken", &R::fontThicken),
                      column("padding", &R::padding),
                      column("boldIsBright", &R::boldIsBright),
                      column("generatesPalette", &R::generatesPalette),
                      column("scrollbackLimit", &R::scrollbackLimit),
                      column("scrollToBottomOnInput", &R::scrollToBottomOnInput),
                      column("scrollToBottomOnOutput", &R::scrollToBottomOnOutput),
                      column("selectionClearOnCopy", &R::selectionClearOnCopy),
                      column("selectionClearOnTyping", &R::selectionClearOnTyping),
                      column("terminalNotificationsEnabled", &R::terminalNotificationsEnabled),
                      column("themeReference", &R::themeReference),
                      column("themeMode", &R::themeMode),
                      column("updatedAt", &R::updatedAt)};
  }
  static constexpr auto columns() { return columnsOf<TerminalConfigurationRecord>(); }

  struct Draft {
    std::optional<std::string> id;
    std::string bellBehavior;
    bool copyOnSelect = false;
    bool cursorBlink = false;
    std::string cursorShape;
    std::string darkThemeReference;
    std::string fontFamily;
    double fontSize = 0;
    std::int64_t imageStorageLimitBytes = 0;
    double keyRepeatDelay = 0;
    double keyRepeatRate = 0;
    std::string lightThemeReference;
    double minimumContrast = 0;
    std::string optionAsMeta;
    bool fontLigatures = false;
    double lineHeight = 0;
    bool fontThicken = false;
    double padding = 0;
    bool boldIsBright = false;
    bool generatesPalette = false;
    std::int64_t scrollbackLimit = 0;
    bool scrollToBottomOnInput = false;
    bool scrollToBottomOnOutput = false;
    bool selectionClearOnCopy = false;
    bool selectionClearOnTyping = false;
    bool terminalNotificationsEnabled = false;
    std::string themeReference;
    std::string themeMode;
    Date updatedAt{};

    Draft() = default;
    explicit Draft(const TerminalConfigurationRecord& r);
    static constexpr std::string_view tableName = TerminalConfigurationRecord::tableName;
    static constexpr auto columns() { return TerminalConfigurationRecord::columnsOf<Draft>(); }
  };

  /// The row of `configuration`: enumerations as raw values, references as text.
  static TerminalConfigurationRecord from(const terminal_configuration::TerminalConfiguration& configuration,
                                          Date updatedAt);

  friend bool operator==(const TerminalConfigurationRecord& a, const TerminalConfigurationRecord& b) {
    return rowsEqual(a, b);
  }
};

}  // namespace records
