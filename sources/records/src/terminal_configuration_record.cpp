#include "records/terminal_configuration_record.hpp"

namespace records {

TerminalConfigurationRecord::Draft::Draft(const TerminalConfigurationRecord& r)
    : id(r.id),
          bellBehavior(r.bellBehavior),
          copyOnSelect(r.copyOnSelect),
          cursorBlink(r.cursorBlink),
          cursorShape(r.cursorShape),
          darkThemeReference(r.darkThemeReference),
          fontFamily(r.fontFamily),
          fontSize(r.fontSize),
          imageStorageLimitBytes(r.imageStorageLimitBytes),
          keyRepeatDelay(r.keyRepeatDelay),
          keyRepeatRate(r.keyRepeatRate),
          lightThemeReference(r.lightThemeReference),
          minimumContrast(r.minimumContrast),
          optionAsMeta(r.optionAsMeta),
          fontLigatures(r.fontLigatures),
          lineHeight(r.lineHeight),
          fontThicken(r.fontThicken),
          padding(r.padding),
          boldIsBright(r.boldIsBright),
          generatesPalette(r.generatesPalette),
          scrollbackLimit(r.scrollbackLimit),
          scrollToBottomOnInput(r.scrollToBottomOnInput),
          scrollToBottomOnOutput(r.scrollToBottomOnOutput),
          selectionClearOnCopy(r.selectionClearOnCopy),
          selectionClearOnTyping(r.selectionClearOnTyping),
          terminalNotificationsEnabled(r.terminalNotificationsEnabled),
          themeReference(r.themeReference),
          themeMode(r.themeMode),
          updatedAt(r.updatedAt) {}

TerminalConfigurationRecord TerminalConfigurationRecord::from(const terminal_configuration::TerminalConfiguration& c,
                                                              Date updatedAt) {
  using terminal_configuration::theme_reference_text;
  TerminalConfigurationRecord r;
  r.id = c.id;
  r.bellBehavior = rawValue(c.bellBehavior);
  r.copyOnSelect = c.copyOnSelect;
  r.cursorBlink = c.cursorBlink;
  r.cursorShape = rawValue(c.cursorShape);
  r.darkThemeReference = theme_reference_text(c.darkThemeReference);
  r.fontFamily = c.fontFamily;
  r.fontSize = c.fontSize;
  r.imageStorageLimitBytes = c.imageStorageLimitBytes;
  r.keyRepeatDelay = c.keyRepeatDelay;
  r.keyRepeatRate = c.keyRepeatRate;
  r.lightThemeReference = theme_reference_text(c.lightThemeReference);
  r.minimumContrast = c.minimumContrast;
  r.optionAsMeta = rawValue(c.optionAsMeta);
  r.fontLigatures = c.fontLigatures;
  r.lineHeight = c.lineHeight;
  r.fontThicken = c.fontThicken;
  r.padding = c.padding;
  r.boldIsBright = c.boldIsBright;
  r.generatesPalette = c.generatesPalette;
  r.scrollbackLimit = c.scrollbackLimit;
  r.scrollToBottomOnInput = c.scrollToBottomOnInput;
  r.scrollToBottomOnOutput = c.scrollToBottomOnOutput;
  r.selectionClearOnCopy = c.selectionClearOnCopy;
  r.selectionClearOnTyping = c.selectionClearOnTyping;
  r.terminalNotificationsEnabled = c.terminalNotificationsEnabled;
  r.themeReference = theme_reference_text(c.themeReference);
  r.themeMode = rawValue(c.themeMode);
  r.updatedAt = updatedAt;
  return r;
}

}  // namespace records
