/*
 * Applies a change of one setting, held as a variant, first to the configuration value and then to
 * its stored row. The variant's index selects field and column through the shared tuples, so the
 * variant's alternatives, those tuples and the numbers in allCasePaths have to keep one order. The
 * row overload copies from a configuration that the value overload has already changed.
 */
#include "records/terminal_configuration_mutation.hpp"

#include "encoding/unicode.hpp"
#include "terminal_configuration_columns.hpp"

namespace records {

using terminal_configuration::TerminalConfiguration;
using namespace detail::terminal_settings;

const std::vector<sync_runtime_models::AnyCasePath<TerminalConfigurationMutation>>&
TerminalConfigurationMutation::allCasePaths() {
  using M = TerminalConfigurationMutation;
  // Built once, on the first call, and handed out by reference afterwards.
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
  for_case(value.index(), [&](auto i) {
    if constexpr (i == kResetKeyRepeat) {
      // This case carries no value to copy and changes two fields, so it takes both from the
      // defaults.
      c.keyRepeatDelay = terminal_configuration::defaults::keyRepeatDelay.value;
      c.keyRepeatRate = terminal_configuration::defaults::keyRepeatRate.value;
    } else {
      c.*std::get<i>(kFields) = std::get<i>(value);
    }
  });
}

void TerminalConfigurationMutation::apply(TerminalConfigurationRecord& row,
                                          const TerminalConfiguration& c) const {
  for_case(value.index(), [&](auto i) {
    if constexpr (i == kResetKeyRepeat) {
      row.keyRepeatDelay = c.keyRepeatDelay;
      row.keyRepeatRate = c.keyRepeatRate;
    } else {
      // Writes the changed setting's column alone, in its stored form; the row's other columns are
      // left as they were.
      row.*std::get<i>(kColumns) = stored(c.*std::get<i>(kFields));
    }
  });
}

bool operator==(const TerminalConfigurationMutation& a, const TerminalConfigurationMutation& b) {
  if (a.value.index() != b.value.index()) return false;
  // Index 4 is fontFamily, which is compared by text_equal instead of the string's own ==. The
  // index check above makes std::get<4> on b valid.
  if (const auto* text = std::get_if<4>(&a.value)) return encoding::text_equal(*text, std::get<4>(b.value));
  return a.value == b.value;  // doubles compare as numbers: 0 == -0, NaN equals nothing
}

}  // namespace records
