#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "terminal_configuration/app_appearance.hpp"
#include "terminal_configuration/terminal_configuration.hpp"
#include "terminal_configuration/theme_selection.hpp"
#include "terminal_themes/theme_catalog.hpp"

namespace {

using namespace terminal_configuration;
using Issue = TerminalConfigurationValidationIssue;
using Ref = TerminalThemeReference;
using Slot = TerminalThemeReferenceSlot;

TEST(AppAppearanceValues, RawValuesDifferInLetterCaseBetweenIconAndScheme) {
  EXPECT_EQ(appIconChoice("Light"), AppIconChoice::light);
  EXPECT_FALSE(appColorSchemePreference("Light"));
  EXPECT_EQ(appColorSchemePreference("light"), AppColorSchemePreference::light);
  EXPECT_FALSE(appIconChoice("light"));
  EXPECT_EQ(appIconChoice("ScreenSharing"), AppIconChoice::screenSharing);
  for (const char* bad :
       {"screenSharing", "SCREENSHARING", "Screensharing", " ScreenSharing", "screen sharing"})
    EXPECT_FALSE(appIconChoice(bad)) << bad;
  EXPECT_EQ(appIconChoice("Retro"), AppIconChoice::retro);
  EXPECT_FALSE(appIconChoice("retro"));
  EXPECT_EQ(id(AppIconChoice::retro), "Retro");
  EXPECT_EQ(encoding::all_cases(kAppColorSchemePreferenceCases),
            (std::array{AppColorSchemePreference::system, AppColorSchemePreference::light,
                        AppColorSchemePreference::dark}));
  EXPECT_EQ(encoding::all_cases(kAppIconChoiceCases).size(), 8u);
  EXPECT_EQ(std::hash<AppIconChoice>{}(AppIconChoice::files), std::hash<std::string_view>{}("Files"));

  const auto settings = AppAppearanceSettings::initial("appearance");
  EXPECT_EQ(settings.appIcon, "Primary");
  EXPECT_EQ(settings.colorScheme, AppColorSchemePreference::system);
  auto other_icon = settings;
  other_icon.appIcon = "Retro";
  EXPECT_NE(settings, other_icon);
  EXPECT_EQ(settings.id, other_icon.id);
}

TEST(TerminalConfigurationValues, EnumerationsHaveExactRawValuesInOrder) {
  EXPECT_EQ(terminalThemeMode("systemPair"), TerminalThemeMode::systemPair);
  for (const char* bad : {"SystemPair", "system Pair", " single", "single ", ""})
    EXPECT_FALSE(terminalThemeMode(bad));
  EXPECT_EQ(encoding::all_cases(kTerminalOptionAsMetaCases),
            (std::array{TerminalOptionAsMeta::off, TerminalOptionAsMeta::left, TerminalOptionAsMeta::right,
                        TerminalOptionAsMeta::both}));
  EXPECT_EQ(
      encoding::all_cases(kTerminalCursorShapeCases),
      (std::array{TerminalCursorShape::bar, TerminalCursorShape::block, TerminalCursorShape::underline}));
  EXPECT_EQ(rawValue(TerminalBellBehavior::audible), "audible");
  EXPECT_EQ(terminalBellBehavior("disabled"), TerminalBellBehavior::disabled);
}

TEST(TerminalConfigurationValues, EqualityComparesEveryFieldAndLoadResultsTheirCase) {
  const auto a = TerminalConfiguration::initial("terminal");
  auto b = a;
  EXPECT_EQ(a, b);
  b.darkThemeReference = Ref::user("t1");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.id, b.id);
  auto negative_zero = a;
  negative_zero.padding = -0.0;
  auto zero = a;
  zero.padding = 0.0;
  EXPECT_EQ(zero, negative_zero);
  auto nan = a;
  nan.fontSize = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(nan, nan);

  const auto issue = TerminalThemeReferenceIssue::missingUser(Slot::dark, "t1");
  EXPECT_NE(TerminalConfigurationLoadResult::loaded(a),
            TerminalConfigurationLoadResult::needsRepair(a, issue));
  EXPECT_EQ(TerminalConfigurationLoadResult::needsRepair(a, issue),
            TerminalConfigurationLoadResult::needsRepair(a, issue));
}

TEST(TerminalConfigurationValues, DefaultsAreValidAndNameCatalogThemes) {
  const auto c = TerminalConfiguration::initial("terminal");
  EXPECT_TRUE(validate(c, [](const Ref& r) {
                return r.kind == Ref::Kind::catalog && terminal_themes::catalog_theme(r.id) != nullptr;
              }).empty());
  EXPECT_EQ(c.fontFamily, "monospace");
  EXPECT_EQ(c.fontSize, 13);
  EXPECT_EQ(c.scrollbackLimit, 10'000);
  EXPECT_EQ(c.imageStorageLimitBytes, 64 << 20);
  EXPECT_EQ(c.cursorShape, TerminalCursorShape::block);
  EXPECT_EQ(c.bellBehavior, TerminalBellBehavior::visual);
  EXPECT_EQ(c.optionAsMeta, TerminalOptionAsMeta::left);
  EXPECT_FALSE(c.terminalNotificationsEnabled);
  EXPECT_TRUE(c.cursorBlink && c.scrollToBottomOnInput && c.selectionClearOnTyping);
  EXPECT_FALSE(c.copyOnSelect || c.fontLigatures || c.fontThicken || c.boldIsBright || c.generatesPalette ||
               c.scrollToBottomOnOutput || c.selectionClearOnCopy);
  EXPECT_EQ(c.themeMode, TerminalThemeMode::systemPair);
  EXPECT_EQ(c.lightThemeReference, Ref::catalog(std::string(terminal_themes::kDefaultLightCatalogThemeID)));
  EXPECT_EQ(c.darkThemeReference, Ref::catalog(std::string(terminal_themes::kDefaultDarkCatalogThemeID)));
  EXPECT_EQ(TerminalConfiguration::default_reference(Slot::single), c.themeReference);
}

TEST(TerminalConfigurationValidation, ReportsEachIssueOnceAtTheLimits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(TerminalConfiguration&)> change;
    std::vector<Issue> issues;
  } cases[] = {
      {"smallest font", [](auto& c) { c.fontSize = 6; }, {}},
      {"largest font", [](auto& c) { c.fontSize = 72; }, {}},
      {"font too small", [](auto& c) { c.fontSize = 5.99; }, {Issue::invalidFontSize}},
      {"font NaN", [&](auto& c) { c.fontSize = nan; }, {Issue::invalidFontSize}},
      {"blank family", [](auto& c) { c.fontFamily = " \t"; }, {Issue::emptyFontFamily}},
      {"blank id", [](auto& c) { c.id = ""; }, {Issue::invalidID}},
      {"delay 0.1 and rate 100", [](auto& c) { c.keyRepeatDelay = 0.1, c.keyRepeatRate = 100; }, {}},
      {"delay 2.01", [](auto& c) { c.keyRepeatDelay = 2.01; }, {Issue::invalidKeyRepeat}},
      {"delay and rate bad once",
       [&](auto& c) { c.keyRepeatDelay = inf, c.keyRepeatRate = 0; },
       {Issue::invalidKeyRepeat}},
      {"line height 0.79", [](auto& c) { c.lineHeight = 0.79; }, {Issue::invalidRendererSetting}},
      {"padding -0", [](auto& c) { c.padding = -0.0; }, {}},
      {"padding 64.5", [](auto& c) { c.padding = 64.5; }, {Issue::invalidRendererSetting}},
      {"contrast 21", [](auto& c) { c.minimumContrast = 21; }, {}},
      {"contrast 0.5", [](auto& c) { c.minimumContrast = 0.5; }, {Issue::invalidRendererSetting}},
      {"1 GiB images", [](auto& c) { c.imageStorageLimitBytes = 1LL << 30; }, {}},
      {"1 GiB + 1 images",
       [](auto& c) { c.imageStorageLimitBytes = (1LL << 30) + 1; },
       {Issue::invalidRendererSetting}},
      {"negative images", [](auto& c) { c.imageStorageLimitBytes = -1; }, {Issue::invalidRendererSetting}},
      {"scrollback 1e6", [](auto& c) { c.scrollbackLimit = 1'000'000; }, {}},
      {"scrollback -1", [](auto& c) { c.scrollbackLimit = -1; }, {Issue::invalidScrollbackLimit}},
      {"everything",
       [&](auto& c) {
         c.scrollbackLimit = 1'000'001, c.padding = nan, c.lineHeight = -inf, c.keyRepeatRate = nan,
         c.id = "", c.fontSize = 100, c.fontFamily = "";
       },
       {Issue::emptyFontFamily, Issue::invalidFontSize, Issue::invalidID, Issue::invalidKeyRepeat,
        Issue::invalidRendererSetting, Issue::invalidScrollbackLimit}},
  };
  for (const auto& c : cases) {
    auto config = TerminalConfiguration::initial("terminal");
    c.change(config);
    EXPECT_EQ(validate(config), c.issues) << c.name;
  }
}

TEST(TerminalConfigurationValidation, MissingThemeLooksAtTheReferencesTheModeUses) {
  auto c = TerminalConfiguration::initial("terminal");
  c.themeReference = Ref::user("gone");
  auto exists = [](const Ref& r) { return r.kind == Ref::Kind::catalog; };
  EXPECT_TRUE(validate(c, exists).empty()) << "systemPair does not use the single slot";
  c.themeMode = TerminalThemeMode::single;
  EXPECT_EQ(validate(c, exists), std::vector<Issue>{Issue::missingTheme});
  EXPECT_TRUE(validate(c).empty()) << "without a look-up nothing is missing";
  c.themeMode = TerminalThemeMode::systemPair;
  c.lightThemeReference = Ref::user("gone");
  EXPECT_EQ(validate(c, exists), std::vector<Issue>{Issue::missingTheme});
}

TEST(ThemeSelection, SchemesSelectSlotsAndModesAndTheAppliedThemeFollowsTheDesktop) {
  using S = AppColorSchemePreference;
  EXPECT_EQ(selection_slot(S::system), Slot::single);
  EXPECT_EQ(selection_mode(S::system), TerminalThemeMode::single);
  EXPECT_EQ(selection_slot(S::light), Slot::light);
  EXPECT_EQ(selection_slot(S::dark), Slot::dark);
  EXPECT_EQ(selection_mode(S::dark), TerminalThemeMode::systemPair);

  auto c = TerminalConfiguration::initial("terminal");
  c.themeReference = Ref::user("one");
  c.lightThemeReference = Ref::user("day");
  c.darkThemeReference = Ref::user("night");
  struct Case {
    TerminalThemeMode mode;
    S app;
    SystemColorScheme desktop;
    const char* id;
  } cases[] = {
      {TerminalThemeMode::single, S::dark, SystemColorScheme::light, "one"},
      {TerminalThemeMode::systemPair, S::system, SystemColorScheme::light, "day"},
      {TerminalThemeMode::systemPair, S::system, SystemColorScheme::dark, "night"},
      {TerminalThemeMode::systemPair, S::light, SystemColorScheme::dark, "day"},
      {TerminalThemeMode::systemPair, S::dark, SystemColorScheme::light, "night"},
  };
  for (const auto& k : cases) {
    c.themeMode = k.mode;
    EXPECT_EQ(applied_theme_reference(c, k.app, k.desktop).id, k.id);
  }
}

}  // namespace
