/*
 * Pins the behaviour of the appearance settings, the terminal settings and the choice of the
 * applied theme. The tests start from the initial settings, change a few fields and look at
 * equality, the reported issues or the selected reference. Range limits and theme selection are
 * driven by tables whose rows each state an expected result. Theme lookups are small lambdas
 * passed to validation, so no stored user themes are needed.
 */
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

// Icon names begin with a capital and scheme names do not, so the same word in the wrong letter
// case must be refused by each lookup.
TEST(AppAppearanceValues, RawValuesDifferInLetterCaseBetweenIconAndScheme) {
  EXPECT_EQ(appIconChoice("Light"), AppIconChoice::Light);
  EXPECT_FALSE(appColorSchemePreference("Light"));
  EXPECT_EQ(appColorSchemePreference("light"), AppColorSchemePreference::Light);
  EXPECT_FALSE(appIconChoice("light"));
  EXPECT_EQ(appIconChoice("ScreenSharing"), AppIconChoice::ScreenSharing);
  // Near misses in letter case, with a leading space or with an inner space: the lookup matches
  // the whole raw text exactly and neither trims nor folds case.
  for (const char* bad :
       {"screenSharing", "SCREENSHARING", "Screensharing", " ScreenSharing", "screen sharing"})
    EXPECT_FALSE(appIconChoice(bad)) << bad;
  EXPECT_EQ(appIconChoice("Retro"), AppIconChoice::Retro);
  EXPECT_FALSE(appIconChoice("retro"));
  EXPECT_EQ(id(AppIconChoice::Retro), "Retro");
  // Compares the sequence as well as the members, so reordering the case table fails here.
  EXPECT_EQ(encoding::all_cases(kAppColorSchemePreferenceCases),
            (std::array{AppColorSchemePreference::System, AppColorSchemePreference::Light,
                        AppColorSchemePreference::Dark}));
  EXPECT_EQ(encoding::all_cases(kAppIconChoiceCases).size(), 8u);
  // The hash of an enumeration value equals the hash of its raw text as a string_view, not of its
  // number.
  EXPECT_EQ(std::hash<AppIconChoice>{}(AppIconChoice::Files), std::hash<std::string_view>{}("Files"));

  const auto settings = AppAppearanceSettings::initial("appearance");
  EXPECT_EQ(settings.appIcon, "Primary");
  EXPECT_EQ(settings.colorScheme, AppColorSchemePreference::System);
  // Only the icon differs, so equality must notice it while the id, which carries identity, stays
  // the same.
  auto other_icon = settings;
  other_icon.appIcon = "Retro";
  EXPECT_NE(settings, other_icon);
  EXPECT_EQ(settings.id, other_icon.id);
}

TEST(TerminalConfigurationValues, EnumerationsHaveExactRawValuesInOrder) {
  EXPECT_EQ(terminalThemeMode("systemPair"), TerminalThemeMode::SystemPair);
  // The empty string names no mode either; the lookup returns no value instead of falling back to
  // a default.
  for (const char* bad : {"SystemPair", "system Pair", " single", "single ", ""})
    EXPECT_FALSE(terminalThemeMode(bad));
  EXPECT_EQ(encoding::all_cases(kTerminalOptionAsMetaCases),
            (std::array{TerminalOptionAsMeta::Off, TerminalOptionAsMeta::Left, TerminalOptionAsMeta::Right,
                        TerminalOptionAsMeta::Both}));
  EXPECT_EQ(
      encoding::all_cases(kTerminalCursorShapeCases),
      (std::array{TerminalCursorShape::Bar, TerminalCursorShape::Block, TerminalCursorShape::Underline}));
  EXPECT_EQ(rawValue(TerminalBellBehavior::Audible), "audible");
  EXPECT_EQ(terminalBellBehavior("disabled"), TerminalBellBehavior::Disabled);
}

TEST(TerminalConfigurationValues, EqualityComparesEveryFieldAndLoadResultsTheirCase) {
  const auto a = TerminalConfiguration::initial("terminal");
  auto b = a;
  EXPECT_EQ(a, b);
  // Changes the last field in the comparison chain, which shows that equality reads to its end and
  // that equal ids do not make equal settings.
  b.darkThemeReference = Ref::user("t1");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.id, b.id);
  // The two zeros differ in their bits but compare equal as numbers, so a bytewise comparison
  // would fail this.
  auto negative_zero = a;
  negative_zero.padding = -0.0;
  auto zero = a;
  zero.padding = 0.0;
  EXPECT_EQ(zero, negative_zero);
  auto nan = a;
  nan.fontSize = std::numeric_limits<double>::quiet_NaN();
  // Compares an object with itself: the answer must come from the fields, without a shortcut for
  // identical addresses.
  EXPECT_NE(nan, nan);

  const auto issue = TerminalThemeReferenceIssue::missingUser(Slot::Dark, "t1");
  // Both results hold the same configuration, so the inequality comes from the case and the issue
  // alone.
  EXPECT_NE(TerminalConfigurationLoadResult::loaded(a),
            TerminalConfigurationLoadResult::needsRepair(a, issue));
  EXPECT_EQ(TerminalConfigurationLoadResult::needsRepair(a, issue),
            TerminalConfigurationLoadResult::needsRepair(a, issue));
}

TEST(TerminalConfigurationValues, DefaultsAreValidAndNameCatalogThemes) {
  const auto c = TerminalConfiguration::initial("terminal");
  // The lookup accepts a reference only if the real catalog holds its identifier. The default mode
  // is systemPair, so validation asks about the light and dark references; the single default uses
  // the same identifier as the dark one.
  EXPECT_TRUE(validate(c, [](const Ref& r) {
                return r.kind == Ref::Kind::Catalog && terminal_themes::catalog_theme(r.id) != nullptr;
              }).empty());
  EXPECT_EQ(c.fontFamily, "monospace");
  EXPECT_EQ(c.fontSize, 13);
  EXPECT_EQ(c.scrollbackLimit, 10'000);
  EXPECT_EQ(c.imageStorageLimitBytes, 64 << 20);
  EXPECT_EQ(c.cursorShape, TerminalCursorShape::Block);
  EXPECT_EQ(c.bellBehavior, TerminalBellBehavior::Visual);
  EXPECT_EQ(c.optionAsMeta, TerminalOptionAsMeta::Left);
  EXPECT_FALSE(c.terminalNotificationsEnabled);
  EXPECT_TRUE(c.cursorBlink && c.scrollToBottomOnInput && c.selectionClearOnTyping);
  EXPECT_FALSE(c.copyOnSelect || c.fontLigatures || c.fontThicken || c.boldIsBright || c.generatesPalette ||
               c.scrollToBottomOnOutput || c.selectionClearOnCopy);
  EXPECT_EQ(c.themeMode, TerminalThemeMode::SystemPair);
  EXPECT_EQ(c.lightThemeReference, Ref::catalog(std::string(terminal_themes::kDefaultLightCatalogThemeID)));
  EXPECT_EQ(c.darkThemeReference, Ref::catalog(std::string(terminal_themes::kDefaultDarkCatalogThemeID)));
  // Ties the per-slot default to the value that new settings receive, so the two cannot drift
  // apart for the single slot.
  EXPECT_EQ(TerminalConfiguration::default_reference(Slot::Single), c.themeReference);
}

// Each row changes otherwise valid settings and lists the exact issues expected. Values on a limit
// must pass, such as font size 6, and values just beyond it must fail, such as 5.99; NaN and the
// infinities lie outside the ranges they are tried on.
TEST(TerminalConfigurationValidation, ReportsEachIssueOnceAtTheLimits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    // The parameter type is fixed here, which lets the rows use generic lambdas. Those that need
    // nan or inf capture them by reference, so the table must not outlive these locals.
    std::function<void(TerminalConfiguration&)> change;
    std::vector<Issue> issues;
  } cases[] = {
      {"smallest font", [](auto& c) { c.fontSize = 6; }, {}},
      {"largest font", [](auto& c) { c.fontSize = 72; }, {}},
      {"font too small", [](auto& c) { c.fontSize = 5.99; }, {Issue::InvalidFontSize}},
      {"font NaN", [&](auto& c) { c.fontSize = nan; }, {Issue::InvalidFontSize}},
      {"blank family", [](auto& c) { c.fontFamily = " \t"; }, {Issue::EmptyFontFamily}},
      {"blank id", [](auto& c) { c.id = ""; }, {Issue::InvalidID}},
      {"delay 0.1 and rate 100", [](auto& c) { c.keyRepeatDelay = 0.1, c.keyRepeatRate = 100; }, {}},
      {"delay 2.01", [](auto& c) { c.keyRepeatDelay = 2.01; }, {Issue::InvalidKeyRepeat}},
      {"delay and rate bad once",
       [&](auto& c) { c.keyRepeatDelay = inf, c.keyRepeatRate = 0; },
       {Issue::InvalidKeyRepeat}},
      {"line height 0.79", [](auto& c) { c.lineHeight = 0.79; }, {Issue::InvalidRendererSetting}},
      {"padding -0", [](auto& c) { c.padding = -0.0; }, {}},
      {"padding 64.5", [](auto& c) { c.padding = 64.5; }, {Issue::InvalidRendererSetting}},
      {"contrast 21", [](auto& c) { c.minimumContrast = 21; }, {}},
      {"contrast 0.5", [](auto& c) { c.minimumContrast = 0.5; }, {Issue::InvalidRendererSetting}},
      {"1 GiB images", [](auto& c) { c.imageStorageLimitBytes = 1LL << 30; }, {}},
      {"1 GiB + 1 images",
       [](auto& c) { c.imageStorageLimitBytes = (1LL << 30) + 1; },
       {Issue::InvalidRendererSetting}},
      {"negative images", [](auto& c) { c.imageStorageLimitBytes = -1; }, {Issue::InvalidRendererSetting}},
      {"scrollback 1e6", [](auto& c) { c.scrollbackLimit = 1'000'000; }, {}},
      {"scrollback -1", [](auto& c) { c.scrollbackLimit = -1; }, {Issue::InvalidScrollbackLimit}},
      {"everything",
       [&](auto& c) {
         // Seven fields go bad, assigned in the reverse of the reporting order, yet six issues are
         // expected in declaration order. Padding and line height fall under the same renderer
         // issue, and MissingTheme is absent because no lookup is passed.
         c.scrollbackLimit = 1'000'001, c.padding = nan, c.lineHeight = -inf, c.keyRepeatRate = nan,
         c.id = "", c.fontSize = 100, c.fontFamily = "";
       },
       {Issue::EmptyFontFamily, Issue::InvalidFontSize, Issue::InvalidID, Issue::InvalidKeyRepeat,
        Issue::InvalidRendererSetting, Issue::InvalidScrollbackLimit}},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one change from leaking into the next. The id must not be
    // blank, or InvalidID would join each result.
    auto config = TerminalConfiguration::initial("terminal");
    c.change(config);
    EXPECT_EQ(validate(config), c.issues) << c.name;
  }
}

TEST(TerminalConfigurationValidation, MissingThemeLooksAtTheReferencesTheModeUses) {
  auto c = TerminalConfiguration::initial("terminal");
  c.themeReference = Ref::user("gone");
  // Treats catalog references as existing and user references as missing, so the kind alone
  // decides the outcome.
  auto exists = [](const Ref& r) { return r.kind == Ref::Kind::Catalog; };
  EXPECT_TRUE(validate(c, exists).empty()) << "systemPair does not use the single slot";
  // The settings are otherwise unchanged: switching the mode is enough to bring the missing single
  // reference into use.
  c.themeMode = TerminalThemeMode::Single;
  EXPECT_EQ(validate(c, exists), std::vector<Issue>{Issue::MissingTheme});
  EXPECT_TRUE(validate(c).empty()) << "without a look-up nothing is missing";
  c.themeMode = TerminalThemeMode::SystemPair;
  // One missing half of the pair is enough, since both must exist. The dark reference is still a
  // catalog one, and the single reference is not consulted in this mode.
  c.lightThemeReference = Ref::user("gone");
  EXPECT_EQ(validate(c, exists), std::vector<Issue>{Issue::MissingTheme});
}

TEST(ThemeSelection, SchemesSelectSlotsAndModesAndTheAppliedThemeFollowsTheDesktop) {
  using S = AppColorSchemePreference;
  // System selects the single slot together with mode single. The slot and the mode come from
  // separate functions, and a caller storing a selection needs both to agree.
  EXPECT_EQ(selection_slot(S::System), Slot::Single);
  EXPECT_EQ(selection_mode(S::System), TerminalThemeMode::Single);
  EXPECT_EQ(selection_slot(S::Light), Slot::Light);
  EXPECT_EQ(selection_slot(S::Dark), Slot::Dark);
  EXPECT_EQ(selection_mode(S::Dark), TerminalThemeMode::SystemPair);

  // Gives the three slots different identifiers, so the identifier found below tells which slot
  // was applied.
  auto c = TerminalConfiguration::initial("terminal");
  c.themeReference = Ref::user("one");
  c.lightThemeReference = Ref::user("day");
  c.darkThemeReference = Ref::user("night");
  // In the rows where the app asks for light or dark, the desktop has the opposite scheme, so
  // following the wrong one gives a wrong identifier. For example, systemPair with app Light on a
  // dark desktop must give day. Single mode ignores both schemes.
  struct Case {
    TerminalThemeMode mode;
    S app;
    SystemColorScheme desktop;
    const char* id;
  } cases[] = {
      {TerminalThemeMode::Single, S::Dark, SystemColorScheme::Light, "one"},
      {TerminalThemeMode::SystemPair, S::System, SystemColorScheme::Light, "day"},
      {TerminalThemeMode::SystemPair, S::System, SystemColorScheme::Dark, "night"},
      {TerminalThemeMode::SystemPair, S::Light, SystemColorScheme::Dark, "day"},
      {TerminalThemeMode::SystemPair, S::Dark, SystemColorScheme::Light, "night"},
  };
  for (const auto& k : cases) {
    // Only the mode is stored in the settings; the app and desktop schemes are passed in with each
    // call.
    c.themeMode = k.mode;
    EXPECT_EQ(applied_theme_reference(c, k.app, k.desktop).id, k.id);
  }
}

}  // namespace
