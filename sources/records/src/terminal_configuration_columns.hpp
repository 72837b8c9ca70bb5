/*
 * Two parallel tuples of member pointers pair a field of the configuration value with the record
 * column that stores it, and the position in the tuple is the index of the mutation's case.
 * for_case turns an index known at run time into a compile-time constant, and for_each_setting
 * walks the constants of the real settings; the callback then uses the constant with std::get on
 * either tuple. stored and loaded convert a setting between its two forms, so callers need not
 * treat enumerations apart. The tuples and the case count have to change together.
 */
#pragma once
// The settings of the terminal configuration one by one: the value's field and
// the row's column of each, in the order of the mutation's cases. Index 9
// (resetKeyRepeat) stands for no setting of its own. Used by the mutations,
// the load step and the row of a value, so that a setting added to one is
// added to all.

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "records/terminal_configuration_record.hpp"
#include "terminal_configuration/terminal_configuration.hpp"

namespace records::detail::terminal_settings {

using terminal_configuration::TerminalConfiguration;

// The position whose tuple entries are nullptr. A callback of for_case has to branch on it with if
// constexpr, because nullptr applied as a member pointer would not compile.
constexpr std::size_t kResetKeyRepeat = 9;
// One more than the last index, 24 for themeMode, with the placeholder at 9 counted. The index
// sequences below are built from it: too small a count would skip the last settings without an
// error, too large a one would fail to compile in the std::get of the callbacks.
constexpr std::size_t kCaseCount = 25;

// The nullptr at position 9 keeps the later entries aligned: minimumContrast stays at 10, its
// number in allCasePaths too. A new setting has to take the same position here, in kColumns and in
// the mutation's variant.
constexpr auto kFields = std::tuple{&TerminalConfiguration::bellBehavior,
                                    &TerminalConfiguration::copyOnSelect,
                                    &TerminalConfiguration::cursorBlink,
                                    &TerminalConfiguration::cursorShape,
                                    &TerminalConfiguration::fontFamily,
                                    &TerminalConfiguration::fontSize,
                                    &TerminalConfiguration::imageStorageLimitBytes,
                                    &TerminalConfiguration::keyRepeatDelay,
                                    &TerminalConfiguration::keyRepeatRate,
                                    nullptr,
                                    &TerminalConfiguration::minimumContrast,
                                    &TerminalConfiguration::optionAsMeta,
                                    &TerminalConfiguration::fontLigatures,
                                    &TerminalConfiguration::lineHeight,
                                    &TerminalConfiguration::fontThicken,
                                    &TerminalConfiguration::padding,
                                    &TerminalConfiguration::boldIsBright,
                                    &TerminalConfiguration::generatesPalette,
                                    &TerminalConfiguration::scrollbackLimit,
                                    &TerminalConfiguration::scrollToBottomOnInput,
                                    &TerminalConfiguration::scrollToBottomOnOutput,
                                    &TerminalConfiguration::selectionClearOnCopy,
                                    &TerminalConfiguration::selectionClearOnTyping,
                                    &TerminalConfiguration::terminalNotificationsEnabled,
                                    &TerminalConfiguration::themeMode};
// Has to match kFields position by position. Where two settings have the same stored type,
// swapping them in one tuple alone would still compile and would file each value under the other's
// column.
constexpr auto kColumns = std::tuple{&TerminalConfigurationRecord::bellBehavior,
                                     &TerminalConfigurationRecord::copyOnSelect,
                                     &TerminalConfigurationRecord::cursorBlink,
                                     &TerminalConfigurationRecord::cursorShape,
                                     &TerminalConfigurationRecord::fontFamily,
                                     &TerminalConfigurationRecord::fontSize,
                                     &TerminalConfigurationRecord::imageStorageLimitBytes,
                                     &TerminalConfigurationRecord::keyRepeatDelay,
                                     &TerminalConfigurationRecord::keyRepeatRate,
                                     nullptr,
                                     &TerminalConfigurationRecord::minimumContrast,
                                     &TerminalConfigurationRecord::optionAsMeta,
                                     &TerminalConfigurationRecord::fontLigatures,
                                     &TerminalConfigurationRecord::lineHeight,
                                     &TerminalConfigurationRecord::fontThicken,
                                     &TerminalConfigurationRecord::padding,
                                     &TerminalConfigurationRecord::boldIsBright,
                                     &TerminalConfigurationRecord::generatesPalette,
                                     &TerminalConfigurationRecord::scrollbackLimit,
                                     &TerminalConfigurationRecord::scrollToBottomOnInput,
                                     &TerminalConfigurationRecord::scrollToBottomOnOutput,
                                     &TerminalConfigurationRecord::selectionClearOnCopy,
                                     &TerminalConfigurationRecord::selectionClearOnTyping,
                                     &TerminalConfigurationRecord::terminalNotificationsEnabled,
                                     &TerminalConfigurationRecord::themeMode};

/// A setting as its column stores it: enumerations as their raw values.
template <class T>
auto stored(const T& v) {
  // Only one branch is compiled for a given T, which lets the deduced return type be std::string
  // for an enumeration and T itself for the rest.
  if constexpr (std::is_enum_v<T>) {
    return std::string(rawValue(v));
  } else {
    return v;
  }
}

/// The setting a column holds; an enumeration text that names no case gives `fallback`.
template <class T>
T loaded(const T& column, const T&) {
  // Chosen where field and column have the same type, since both parameters must deduce one T. A
  // text column with an enumeration field fails that deduction and goes to an overload below. The
  // fallback is unused here because the column's value is taken as it is.
  return column;
}
// An enumeration added to the settings needs an overload like this one. Without it, loaded has no
// match for its text column and the load step does not compile.
inline terminal_configuration::TerminalBellBehavior loaded(
    const std::string& column, terminal_configuration::TerminalBellBehavior fallback) {
  return terminal_configuration::terminalBellBehavior(column).value_or(fallback);
}
inline terminal_configuration::TerminalCursorShape loaded(
    const std::string& column, terminal_configuration::TerminalCursorShape fallback) {
  return terminal_configuration::terminalCursorShape(column).value_or(fallback);
}
inline terminal_configuration::TerminalOptionAsMeta loaded(
    const std::string& column, terminal_configuration::TerminalOptionAsMeta fallback) {
  return terminal_configuration::terminalOptionAsMeta(column).value_or(fallback);
}
inline terminal_configuration::TerminalThemeMode loaded(const std::string& column,
                                                        terminal_configuration::TerminalThemeMode fallback) {
  return terminal_configuration::terminalThemeMode(column).value_or(fallback);
}

/// Calls f(std::integral_constant<std::size_t, I>) for the case index `index`.
template <class F>
void for_case(std::size_t index, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I ? f(std::integral_constant<std::size_t, I>{}) : void()), ...);
  }
  (std::make_index_sequence<kCaseCount>{});
}

/// Calls f(std::integral_constant<std::size_t, I>) for every setting's index.
template <class F>
void for_each_setting(F&& f) {
  // i is an integral_constant taken by value, so it can be tested in if constexpr although it is a
  // parameter. For index 9 the call to f is discarded, which spares callbacks a test of their own
  // for the nullptr entries.
  auto one = [&](auto i) {
    if constexpr (i != kResetKeyRepeat) f(i);
  };
  // The fold runs in ascending order, 0 to 8 and then 10 to 24.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (one(std::integral_constant<std::size_t, I>{}), ...);
  }
  (std::make_index_sequence<kCaseCount>{});
}

}  // namespace records::detail::terminal_settings
