/*
 * Represents a single settings change as a tagged value: the variant's index says which setting
 * changes and the payload carries the new content. A named factory picks the index through the
 * private make, and the typed paths address the same index for code that works on cases
 * generically. The two apply overloads carry the edit onward, first into a settings value and
 * then, from that edited value, into the stored row. Name, index and payload type therefore have
 * to agree in the variant list, the factories, the path declarations and the path definitions at
 * the bottom.
 */
#pragma once
// TerminalConfigurationMutation: one edit of the terminal settings. Every case
// but resetKeyRepeat sets the setting of its name; resetKeyRepeat returns
// keyRepeatDelay and keyRepeatRate to their defaults. The id and the theme
// references have no case (theme mutations change the references).
//
// Cases, in declaration order (the value's field order without id and the
// references, resetKeyRepeat right after keyRepeatRate): bellBehavior,
// copyOnSelect, cursorBlink, cursorShape, fontFamily, fontSize,
// imageStorageLimitBytes, keyRepeatDelay, keyRepeatRate, resetKeyRepeat,
// minimumContrast, optionAsMeta, fontLigatures, lineHeight, fontThicken,
// padding, boldIsBright, generatesPalette, scrollbackLimit,
// scrollToBottomOnInput, scrollToBottomOnOutput, selectionClearOnCopy,
// selectionClearOnTyping, terminalNotificationsEnabled, themeMode.
//
// Case access: allCasePaths() lists the 25 paths in that order; the typed
// paths (TerminalConfigurationMutation::cursorShapePath, ...) extract a case's
// payload and embed one.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "records/terminal_configuration_record.hpp"
#include "sync_runtime_models/case_path.hpp"
#include "terminal_configuration/terminal_configuration.hpp"

namespace records {

// Holds one edit at a time, so changing two settings takes two mutations. There is no default
// constructor: without that rule an empty mutation would silently mean the first alternative,
// bellBehavior.
struct TerminalConfigurationMutation {
  using Value = std::variant<terminal_configuration::TerminalBellBehavior,  // bellBehavior
                             bool,                                          // copyOnSelect
                             bool,                                          // cursorBlink
                             terminal_configuration::TerminalCursorShape,   // cursorShape
                             std::string,                                   // fontFamily
                             double,                                        // fontSize
                             std::int64_t,                                  // imageStorageLimitBytes
                             double,                                        // keyRepeatDelay
                             double,                                        // keyRepeatRate
                             std::monostate,                                // resetKeyRepeat
                             double,                                        // minimumContrast
                             terminal_configuration::TerminalOptionAsMeta,  // optionAsMeta
                             bool,                                          // fontLigatures
                             double,                                        // lineHeight
                             bool,                                          // fontThicken
                             double,                                        // padding
                             bool,                                          // boldIsBright
                             bool,                                          // generatesPalette
                             std::int64_t,                                  // scrollbackLimit
                             bool,                                          // scrollToBottomOnInput
                             bool,                                          // scrollToBottomOnOutput
                             bool,                                          // selectionClearOnCopy
                             bool,                                          // selectionClearOnTyping
                             bool,                                          // terminalNotificationsEnabled
                             terminal_configuration::TerminalThemeMode>;    // themeMode
  // Read this by index, not by type: bool fills 11 alternatives, double 6 and std::int64_t 2, so
  // std::get<bool>(value) does not compile. For example, copyOnSelect(true) and cursorBlink(true)
  // hold the same payload and differ only in value.index(), 1 against 2.
  Value value;
  // Explicit, so a bare Value does not turn into a mutation by implicit conversion. The index must
  // already be settled when the variant arrives here. It is taken by value and moved in, which
  // spares a second copy of a font family text.
  explicit TerminalConfigurationMutation(Value v) : value(std::move(v)) {}

  // Ties a path to a variant index at compile time, so Path<1> and Path<2> are different types
  // even though both cases carry a bool.
  template <std::size_t I>
  using Path = sync_runtime_models::CasePath<TerminalConfigurationMutation, I>;

  // Each factory fixes the index of its case, so callers need not write one. The numbers count the
  // alternatives of Value from 0; inserting an alternative in the middle shifts every later
  // number, both in these calls and in the paths.
  static TerminalConfigurationMutation bellBehavior(terminal_configuration::TerminalBellBehavior v) {
    return make<0>(v);
  }
  static TerminalConfigurationMutation copyOnSelect(bool v) { return make<1>(v); }
  static TerminalConfigurationMutation cursorBlink(bool v) { return make<2>(v); }
  // The edit carries the enumeration, while the row's cursorShape column is text, so writing this
  // case to a row needs the raw value of the enumeration.
  static TerminalConfigurationMutation cursorShape(terminal_configuration::TerminalCursorShape v) {
    return make<3>(v);
  }
  // Taken by value and moved on, so a caller passing a temporary string pays for no copy of the
  // text.
  static TerminalConfigurationMutation fontFamily(std::string v) { return make<4>(std::move(v)); }
  // No factory checks its argument: fontSize(-4.0) yields a mutation holding -4.0 at index 5, and
  // a NaN passes just as well. Ranges are judged later, on the settings as a whole after the edit
  // is applied, so a built mutation is not yet an acceptable one.
  static TerminalConfigurationMutation fontSize(double v) { return make<5>(v); }
  // The payload has the same 64-bit type as the row's column, so a limit such as 4294967296, which
  // is too big for 32 bits, passes through unchanged.
  static TerminalConfigurationMutation imageStorageLimitBytes(std::int64_t v) { return make<6>(v); }
  static TerminalConfigurationMutation keyRepeatDelay(double v) { return make<7>(v); }
  static TerminalConfigurationMutation keyRepeatRate(double v) { return make<8>(v); }
  // Carries no data, because the defaults are looked up when the edit is applied, not when it is
  // built. std::monostate only fills the slot at index 9, and since its values all compare equal,
  // two resets have equal payloads.
  static TerminalConfigurationMutation resetKeyRepeat() { return make<9>(std::monostate{}); }
  // Index 10, not 9, because the reset case sits between the key repeat settings and this one.
  // From here on an index is one higher than a count of the plain settings would give.
  static TerminalConfigurationMutation minimumContrast(double v) { return make<10>(v); }
  static TerminalConfigurationMutation optionAsMeta(terminal_configuration::TerminalOptionAsMeta v) {
    return make<11>(v);
  }
  static TerminalConfigurationMutation fontLigatures(bool v) { return make<12>(v); }
  static TerminalConfigurationMutation lineHeight(double v) { return make<13>(v); }
  static TerminalConfigurationMutation fontThicken(bool v) { return make<14>(v); }
  static TerminalConfigurationMutation padding(double v) { return make<15>(v); }
  static TerminalConfigurationMutation boldIsBright(bool v) { return make<16>(v); }
  static TerminalConfigurationMutation generatesPalette(bool v) { return make<17>(v); }
  // A floating-point argument converts implicitly and loses its fraction: 1000.9 would be stored
  // as 1000.
  static TerminalConfigurationMutation scrollbackLimit(std::int64_t v) { return make<18>(v); }
  static TerminalConfigurationMutation scrollToBottomOnInput(bool v) { return make<19>(v); }
  static TerminalConfigurationMutation scrollToBottomOnOutput(bool v) { return make<20>(v); }
  static TerminalConfigurationMutation selectionClearOnCopy(bool v) { return make<21>(v); }
  static TerminalConfigurationMutation selectionClearOnTyping(bool v) { return make<22>(v); }
  static TerminalConfigurationMutation terminalNotificationsEnabled(bool v) { return make<23>(v); }
  // Sets the mode alone and leaves the theme references as they are; choosing a theme for a colour
  // scheme goes through TerminalThemeMutation instead.
  static TerminalConfigurationMutation themeMode(terminal_configuration::TerminalThemeMode v) {
    return make<24>(v);
  }

  // Only declared here, since the class is still incomplete at this point; the definitions follow
  // its closing brace. The members have 25 different types, so a list of them needs the common
  // element type AnyCasePath that allCasePaths() uses.
  static const Path<0> bellBehaviorPath;
  static const Path<1> copyOnSelectPath;
  static const Path<2> cursorBlinkPath;
  static const Path<3> cursorShapePath;
  static const Path<4> fontFamilyPath;
  static const Path<5> fontSizePath;
  static const Path<6> imageStorageLimitBytesPath;
  static const Path<7> keyRepeatDelayPath;
  static const Path<8> keyRepeatRatePath;
  // The payload behind this path is std::monostate, so extracting it can tell only that the case
  // matches.
  static const Path<9> resetKeyRepeatPath;
  static const Path<10> minimumContrastPath;
  static const Path<11> optionAsMetaPath;
  static const Path<12> fontLigaturesPath;
  static const Path<13> lineHeightPath;
  static const Path<14> fontThickenPath;
  static const Path<15> paddingPath;
  static const Path<16> boldIsBrightPath;
  static const Path<17> generatesPalettePath;
  static const Path<18> scrollbackLimitPath;
  static const Path<19> scrollToBottomOnInputPath;
  static const Path<20> scrollToBottomOnOutputPath;
  static const Path<21> selectionClearOnCopyPath;
  static const Path<22> selectionClearOnTypingPath;
  static const Path<23> terminalNotificationsEnabledPath;
  static const Path<24> themeModePath;

  /// The 25 case paths in declaration order.
  static const std::vector<sync_runtime_models::AnyCasePath<TerminalConfigurationMutation>>& allCasePaths();

  /// The settings with the edit applied.
  void apply(terminal_configuration::TerminalConfiguration& configuration) const;
  /// The row with the edited setting(s) copied from `edited` (the settings this
  /// edit produced); every other column, an unknown stored text included,
  /// stays as it was.
  void apply(TerminalConfigurationRecord& row,
             const terminal_configuration::TerminalConfiguration& edited) const;

  /// Same case and equal payloads: numbers as numbers (0 equals -0), text as Unicode text.
  friend bool operator==(const TerminalConfigurationMutation& a, const TerminalConfigurationMutation& b);

 private:
  // The single place where the factories turn an index and a payload into a mutation. P is deduced
  // per call, so an lvalue bool is copied while the moved font family string is moved into the
  // variant.
  template <std::size_t I, class P>
  static TerminalConfigurationMutation make(P&& payload) {
    // std::in_place_index is needed because the repeated types make a choice by payload type
    // ambiguous. The compiler checks only that the alternative can be constructed from the
    // payload: make<5>(false) would compile and store 0.0 as the font size, so a wrong index among
    // convertible types goes unnoticed.
    return TerminalConfigurationMutation(Value(std::in_place_index<I>, std::forward<P>(payload)));
  }
};

// These definitions are inline so that several source files can include the header and still share
// one object per path. The index must repeat the one in the declaration, or the types conflict and
// compilation fails; the name is a plain string, so the compiler does not catch a misspelling
// there.
inline const TerminalConfigurationMutation::Path<0> TerminalConfigurationMutation::bellBehaviorPath{
    "bellBehavior"};
inline const TerminalConfigurationMutation::Path<1> TerminalConfigurationMutation::copyOnSelectPath{
    "copyOnSelect"};
inline const TerminalConfigurationMutation::Path<2> TerminalConfigurationMutation::cursorBlinkPath{
    "cursorBlink"};
inline const TerminalConfigurationMutation::Path<3> TerminalConfigurationMutation::cursorShapePath{
    "cursorShape"};
inline const TerminalConfigurationMutation::Path<4> TerminalConfigurationMutation::fontFamilyPath{
    "fontFamily"};
inline const TerminalConfigurationMutation::Path<5> TerminalConfigurationMutation::fontSizePath{"fontSize"};
inline const TerminalConfigurationMutation::Path<6> TerminalConfigurationMutation::imageStorageLimitBytesPath{
    "imageStorageLimitBytes"};
inline const TerminalConfigurationMutation::Path<7> TerminalConfigurationMutation::keyRepeatDelayPath{
    "keyRepeatDelay"};
inline const TerminalConfigurationMutation::Path<8> TerminalConfigurationMutation::keyRepeatRatePath{
    "keyRepeatRate"};
inline const TerminalConfigurationMutation::Path<9> TerminalConfigurationMutation::resetKeyRepeatPath{
    "resetKeyRepeat"};
inline const TerminalConfigurationMutation::Path<10> TerminalConfigurationMutation::minimumContrastPath{
    "minimumContrast"};
inline const TerminalConfigurationMutation::Path<11> TerminalConfigurationMutation::optionAsMetaPath{
    "optionAsMeta"};
inline const TerminalConfigurationMutation::Path<12> TerminalConfigurationMutation::fontLigaturesPath{
    "fontLigatures"};
inline const TerminalConfigurationMutation::Path<13> TerminalConfigurationMutation::lineHeightPath{
    "lineHeight"};
inline const TerminalConfigurationMutation::Path<14> TerminalConfigurationMutation::fontThickenPath{
    "fontThicken"};
inline const TerminalConfigurationMutation::Path<15> TerminalConfigurationMutation::paddingPath{"padding"};
inline const TerminalConfigurationMutation::Path<16> TerminalConfigurationMutation::boldIsBrightPath{
    "boldIsBright"};
inline const TerminalConfigurationMutation::Path<17> TerminalConfigurationMutation::generatesPalettePath{
    "generatesPalette"};
inline const TerminalConfigurationMutation::Path<18> TerminalConfigurationMutation::scrollbackLimitPath{
    "scrollbackLimit"};
inline const TerminalConfigurationMutation::Path<19> TerminalConfigurationMutation::scrollToBottomOnInputPath{
    "scrollToBottomOnInput"};
inline const TerminalConfigurationMutation::Path<20>
    TerminalConfigurationMutation::scrollToBottomOnOutputPath{"scrollToBottomOnOutput"};
inline const TerminalConfigurationMutation::Path<21> TerminalConfigurationMutation::selectionClearOnCopyPath{
    "selectionClearOnCopy"};
inline const TerminalConfigurationMutation::Path<22>
    TerminalConfigurationMutation::selectionClearOnTypingPath{"selectionClearOnTyping"};
inline const TerminalConfigurationMutation::Path<23>
    TerminalConfigurationMutation::terminalNotificationsEnabledPath{"terminalNotificationsEnabled"};
// Index 24 closes the list. A case appended after it would take 25 and need an alternative in
// Value, a factory, a path declaration and definition, an entry in allCasePaths() and handling in
// both apply overloads.
inline const TerminalConfigurationMutation::Path<24> TerminalConfigurationMutation::themeModePath{
    "themeMode"};

}  // namespace records
