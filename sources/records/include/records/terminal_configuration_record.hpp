/*
 * Describes how the terminal settings are laid out as a database row. A field template holds the
 * data and pairs each member with its column name, and the record type built on it adds the table
 * name, the key and comparison. Settings enter the row through from, and later edits reach single
 * columns through TerminalConfigurationMutation.
 */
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

// The key type is a parameter so that the record and its draft can share one list of fields and
// columns; the record below uses std::string.
template <class Key>
struct TerminalConfigurationRecordFields {
  Key id{};
  std::string bellBehavior;
  // The false and 0 initialisers here only give members a definite value. They are not the
  // settings' defaults: a fresh row has fontSize 0.
  bool copyOnSelect = false;
  bool cursorBlink = false;
  // Kept as text, so a value that matches no enumeration case survives being read and written
  // back.
  std::string cursorShape;
  // No TerminalConfigurationMutation case writes the three reference columns; theme edits do.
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
  // Not part of the settings value, which is why from takes it as a separate argument.
  Date updatedAt{};

  // Returns auto because the tuple's type spells out the type of every column.
  static constexpr auto columns() {
    using F = TerminalConfigurationRecordFields;
    // Pairs each stored name with a member pointer, in table order. A new field needs an entry
    // here too; the compiler does not report a missing one.
    return std::tuple{column("id", &F::id),
                      column("bellBehavior", &F::bellBehavior),
                      column("copyOnSelect", &F::copyOnSelect),
                      column("cursorBlink", &F::cursorBlink),
                      column("cursorShape", &F::cursorShape),
                      column("darkThemeReference", &F::darkThemeReference),
                      column("fontFamily", &F::fontFamily),
                      column("fontSize", &F::fontSize),
                      column("imageStorageLimitBytes", &F::imageStorageLimitBytes),
                      column("keyRepeatDelay", &F::keyRepeatDelay),
                      column("keyRepeatRate", &F::keyRepeatRate),
                      column("lightThemeReference", &F::lightThemeReference),
                      column("minimumContrast", &F::minimumContrast),
                      column("optionAsMeta", &F::optionAsMeta),
                      column("fontLigatures", &F::fontLigatures),
                      column("lineHeight", &F::lineHeight),
                      column("fontThicken", &F::fontThicken),
                      column("padding", &F::padding),
                      column("boldIsBright", &F::boldIsBright),
                      column("generatesPalette", &F::generatesPalette),
                      column("scrollbackLimit", &F::scrollbackLimit),
                      column("scrollToBottomOnInput", &F::scrollToBottomOnInput),
                      column("scrollToBottomOnOutput", &F::scrollToBottomOnOutput),
                      column("selectionClearOnCopy", &F::selectionClearOnCopy),
                      column("selectionClearOnTyping", &F::selectionClearOnTyping),
                      column("terminalNotificationsEnabled", &F::terminalNotificationsEnabled),
                      column("themeReference", &F::themeReference),
                      column("themeMode", &F::themeMode),
                      column("updatedAt", &F::updatedAt)};
  }
};

// Fixes the key as text and inherits columns(), whose member pointers into the base also work on
// this derived type.
struct TerminalConfigurationRecord : TerminalConfigurationRecordFields<std::string> {
  static constexpr std::string_view tableName = "terminalConfigurationRecords";
  // Must match the name given to the id member in columns(), since both are separate strings.
  static constexpr std::string_view primaryKey = "id";
  using Draft = RowDraft<TerminalConfigurationRecord, TerminalConfigurationRecordFields>;

  /// The row of `configuration`: enumerations as raw values, references as text.
  static TerminalConfigurationRecord from(const terminal_configuration::TerminalConfiguration& configuration,
                                          Date updatedAt);

  // Compares whole rows, so rows with the same settings but different updatedAt values are not
  // interchangeable here.
  friend bool operator==(const TerminalConfigurationRecord& a, const TerminalConfigurationRecord& b) {
    return rowsEqual(a, b);
  }
};

}  // namespace records
