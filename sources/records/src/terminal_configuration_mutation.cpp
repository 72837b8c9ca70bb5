#include "records/terminal_configuration_mutation.hpp"

#include "encoding/unicode.hpp"

namespace records {

using terminal_configuration::TerminalConfiguration;

const std::vector<sync_runtime_models::AnyCasePath<TerminalConfigurationMutation>>&
TerminalConfigurationMutation::allCasePaths() {
  using M = TerminalConfigurationMutation;
  static const std::vector<sync_runtime_models::AnyCasePath<M>> paths = {
      {M::bellBehaviorPath.name, 0},
      {M::copyOnSelectPath.name, 1},
      {M::cursorBlinkPath.name, 2},
      {M::cursorShapePath.name, 3},
      {M::fontFamilyPath.name, 4},
      {M::fontSizePath.name, 5},
      {M::imageStorageLimitBytesPath.name, 6},
      {M::keyRepeatDelayPath.name, 7},
      {M::keyRepeatRatePath.name, 8},
      {M::resetKeyRepeatPath.name, 9},
      {M::minimumContrastPath.name, 10},
      {M::optionAsMetaPath.name, 11},
      {M::fontLigaturesPath.name, 12},
      {M::lineHeightPath.name, 13},
      {M::fontThickenPath.name, 14},
      {M::paddingPath.name, 15},
      {M::boldIsBrightPath.name, 16},
      {M::generatesPalettePath.name, 17},
      {M::scrollbackLimitPath.name, 18},
      {M::scrollToBottomOnInputPath.name, 19},
      {M::scrollToBottomOnOutputPath.name, 20},
      {M::selectionClearOnCopyPath.name, 21},
      {M::selectionClearOnTypingPath.name, 22},
      {M::terminalNotificationsEnabledPath.name, 23},
      {M::themeModePath.name, 24},
  };
  return paths;
}

void TerminalConfigurationMutation::apply(TerminalConfiguration& c) const {
  namespace defaults = terminal_configuration::defaults;
  const Value& v = value;
  switch (v.index()) {
    case 0: c.bellBehavior = std::get<0>(v); break;
    case 1: c.copyOnSelect = std::get<1>(v); break;
    case 2: c.cursorBlink = std::get<2>(v); break;
    case 3: c.cursorShape = std::get<3>(v); break;
    case 4: c.fontFamily = std::get<4>(v); break;
    case 5: c.fontSize = std::get<5>(v); break;
    case 6: c.imageStorageLimitBytes = std::get<6>(v); break;
    case 7: c.keyRepeatDelay = std::get<7>(v); break;
    case 8: c.keyRepeatRate = std::get<8>(v); break;
    case 9:
      c.keyRepeatDelay = defaults::keyRepeatDelay.value;
      c.keyRepeatRate = defaults::keyRepeatRate.value;
      break;
    case 10: c.minimumContrast = std::get<10>(v); break;
    case 11: c.optionAsMeta = std::get<11>(v); break;
    case 12: c.fontLigatures = std::get<12>(v); break;
    case 13: c.lineHeight = std::get<13>(v); break;
    case 14: c.fontThicken = std::get<14>(v); break;
    case 15: c.padding = std::get<15>(v); break;
    case 16: c.boldIsBright = std::get<16>(v); break;
    case 17: c.generatesPalette = std::get<17>(v); break;
    case 18: c.scrollbackLimit = std::get<18>(v); break;
    case 19: c.scrollToBottomOnInput = std::get<19>(v); break;
    case 20: c.scrollToBottomOnOutput = std::get<20>(v); break;
    case 21: c.selectionClearOnCopy = std::get<21>(v); break;
    case 22: c.selectionClearOnTyping = std::get<22>(v); break;
    case 23: c.terminalNotificationsEnabled = std::get<23>(v); break;
    case 24: c.themeMode = std::get<24>(v); break;
    default: break;
  }
}

void TerminalConfigurationMutation::apply(TerminalConfigurationRecord& row, const TerminalConfiguration& c) const {
  switch (value.index()) {
    case 0: row.bellBehavior = rawValue(c.bellBehavior); break;
    case 1: row.copyOnSelect = c.copyOnSelect; break;
    case 2: row.cursorBlink = c.cursorBlink; break;
    case 3: row.cursorShape = rawValue(c.cursorShape); break;
    case 4: row.fontFamily = c.fontFamily; break;
    case 5: row.fontSize = c.fontSize; break;
    case 6: row.imageStorageLimitBytes = c.imageStorageLimitBytes; break;
    case 7: row.keyRepeatDelay = c.keyRepeatDelay; break;
    case 8: row.keyRepeatRate = c.keyRepeatRate; break;
    case 9:
      row.keyRepeatDelay = c.keyRepeatDelay;
      row.keyRepeatRate = c.keyRepeatRate;
      break;
    case 10: row.minimumContrast = c.minimumContrast; break;
    case 11: row.optionAsMeta = rawValue(c.optionAsMeta); break;
    case 12: row.fontLigatures = c.fontLigatures; break;
    case 13: row.lineHeight = c.lineHeight; break;
    case 14: row.fontThicken = c.fontThicken; break;
    case 15: row.padding = c.padding; break;
    case 16: row.boldIsBright = c.boldIsBright; break;
    case 17: row.generatesPalette = c.generatesPalette; break;
    case 18: row.scrollbackLimit = c.scrollbackLimit; break;
    case 19: row.scrollToBottomOnInput = c.scrollToBottomOnInput; break;
    case 20: row.scrollToBottomOnOutput = c.scrollToBottomOnOutput; break;
    case 21: row.selectionClearOnCopy = c.selectionClearOnCopy; break;
    case 22: row.selectionClearOnTyping = c.selectionClearOnTyping; break;
    case 23: row.terminalNotificationsEnabled = c.terminalNotificationsEnabled; break;
    case 24: row.themeMode = rawValue(c.themeMode); break;
    default: break;
  }
}

bool operator==(const TerminalConfigurationMutation& a, const TerminalConfigurationMutation& b) {
  if (a.value.index() != b.value.index()) return false;
  if (const auto* text = std::get_if<4>(&a.value)) return encoding::text_equal(*text, std::get<4>(b.value));
  return a.value == b.value;  // doubles compare as numbers: 0 == -0, NaN equals nothing
}

}  // namespace records
