/*
 * Compares, creates, addresses and validates the terminal settings value. One slot switch serves
 * the mutable accessor, the const accessor and the default lookup, so a slot maps to its field in
 * a single place. Validation runs its checks in a fixed sequence and collects failures without
 * stopping at the first.
 */
#include "terminal_configuration/terminal_configuration.hpp"

#include "encoding/unicode.hpp"

namespace terminal_configuration {

bool operator==(const TerminalConfiguration& a, const TerminalConfiguration& b) {
  // The list is written out by hand, so a new field stays invisible to equality until it is added
  // here. A NaN in a double makes a value unequal even to itself.
  return a.bellBehavior == b.bellBehavior && a.copyOnSelect == b.copyOnSelect &&
         a.cursorBlink == b.cursorBlink && a.cursorShape == b.cursorShape &&
         encoding::text_equal(a.fontFamily, b.fontFamily) && a.fontSize == b.fontSize &&
         encoding::text_equal(a.id, b.id) && a.imageStorageLimitBytes == b.imageStorageLimitBytes &&
         a.keyRepeatDelay == b.keyRepeatDelay && a.keyRepeatRate == b.keyRepeatRate &&
         a.minimumContrast == b.minimumContrast && a.optionAsMeta == b.optionAsMeta &&
         a.fontLigatures == b.fontLigatures && a.lineHeight == b.lineHeight &&
         a.fontThicken == b.fontThicken && a.padding == b.padding && a.boldIsBright == b.boldIsBright &&
         a.generatesPalette == b.generatesPalette && a.scrollbackLimit == b.scrollbackLimit &&
         a.scrollToBottomOnInput == b.scrollToBottomOnInput &&
         a.scrollToBottomOnOutput == b.scrollToBottomOnOutput &&
         a.selectionClearOnCopy == b.selectionClearOnCopy &&
         a.selectionClearOnTyping == b.selectionClearOnTyping &&
         a.terminalNotificationsEnabled == b.terminalNotificationsEnabled &&
         a.themeReference == b.themeReference && a.themeMode == b.themeMode &&
         a.lightThemeReference == b.lightThemeReference && a.darkThemeReference == b.darkThemeReference;
}

TerminalConfiguration TerminalConfiguration::initial(std::string id) {
  TerminalConfiguration c;
  c.id = std::move(id);
  return c;
}

TerminalThemeReference TerminalConfiguration::default_reference(TerminalThemeReferenceSlot slot) {
  // The temporary dies at the end of this statement; returning by value copies the reference out
  // of it first.
  return TerminalConfiguration{}.reference(slot);
}

TerminalThemeReference& TerminalConfiguration::reference(TerminalThemeReferenceSlot slot) noexcept {
  switch (slot) {
    case TerminalThemeReferenceSlot::Light:
      return lightThemeReference;
    case TerminalThemeReferenceSlot::Dark:
      return darkThemeReference;
    // Single leaves the switch for the shared return below, which gives every path a result.
    case TerminalThemeReferenceSlot::Single:
      break;
  }
  return themeReference;
}

const TerminalThemeReference& TerminalConfiguration::reference(
    TerminalThemeReferenceSlot slot) const noexcept {
  // The mutable overload only selects a member and writes nothing, so dropping const here changes
  // no data, and the caller still gets a const reference.
  return const_cast<TerminalConfiguration*>(this)->reference(slot);
}

std::vector<TerminalConfigurationValidationIssue> validate(const TerminalConfiguration& c,
                                                           const ThemeExists& exists) {
  using Issue = TerminalConfigurationValidationIssue;
  std::vector<Issue> issues;
  // Issues are appended in call order, so the sequence of the calls below is the order of the
  // result.
  auto check = [&](bool ok, Issue issue) {
    if (!ok) issues.push_back(issue);
  };
  check(!encoding::is_blank(c.fontFamily), Issue::EmptyFontFamily);
  check(defaults::fontSize.accepts(c.fontSize), Issue::InvalidFontSize);
  check(!encoding::is_blank(c.id), Issue::InvalidID);
  // Both ranges share one check: an infinite delay with a rate of 0 yields a single
  // InvalidKeyRepeat.
  check(
      defaults::keyRepeatDelay.accepts(c.keyRepeatDelay) && defaults::keyRepeatRate.accepts(c.keyRepeatRate),
      Issue::InvalidKeyRepeat);
  check(defaults::lineHeight.accepts(c.lineHeight) && defaults::padding.accepts(c.padding) &&
            defaults::minimumContrast.accepts(c.minimumContrast) &&
            defaults::imageStorageLimitBytes.accepts(c.imageStorageLimitBytes),
        Issue::InvalidRendererSetting);
  check(defaults::scrollbackLimit.accepts(c.scrollbackLimit), Issue::InvalidScrollbackLimit);
  // An empty std::function tests false; calling it would throw std::bad_function_call.
  if (exists) {
    const bool present = c.themeMode == TerminalThemeMode::Single
                             ? exists(c.themeReference)
                             : exists(c.lightThemeReference) && exists(c.darkThemeReference);
    check(present, Issue::MissingTheme);
  }
  return issues;
}

}  // namespace terminal_configuration
