// The settings and themes in the store: the migration's defaults, loading,
// edits and their refusals, theme edits and account-reset intents.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include <boost/asio/io_context.hpp>

#include "coroutine_harness/drive.hpp"
#include "records/account_reset_intents.hpp"
#include "records/app_appearance_store.hpp"
#include "records/terminal_settings_store.hpp"
#include "terminal_themes/theme_catalog.hpp"
#include "test_support.hpp"
#include "kr_test_paths.h"

namespace {

using namespace records;
namespace tc = terminal_configuration;
using diagnostics::Result;
using Mutation = TerminalConfigurationMutation;
using Ref = tc::TerminalThemeReference;
using Slot = tc::TerminalThemeReferenceSlot;
using RefIssue = tc::TerminalThemeReferenceIssue;
using Scheme = tc::AppColorSchemePreference;
using Issue = tc::TerminalConfigurationValidationIssue;
using StoreTest = records_test::TablesFixture;

Date at_ms(std::int64_t ms) {
  return Date(std::chrono::milliseconds(ms));
}

// The refusal a store result carries (it must carry one).
StorageDomainError refusal_in(const StoreError& e) {
  if (const auto* d = std::get_if<StorageDomainError>(&e)) return *d;
  ADD_FAILURE() << "a database error: " << std::get<diagnostics::Error>(e).report();
  return StorageDomainError(StorageDomainError::Case::ConnectionLimitReached);
}

class SettingsStoreTest : public StoreTest {
 protected:
  template <class T>
  StoreResult<T> edit(std::function<StoreResult<T>(DatabaseConnection&)> body) {
    return write_store_now<T>(*db, body);
  }
  tc::TerminalConfigurationLoadResult load() {
    auto r = read_store_now<tc::TerminalConfigurationLoadResult>(
        *db, [](DatabaseConnection& c) { return load_terminal_configuration(c); });
    EXPECT_TRUE(r);
    return r ? *r : tc::TerminalConfigurationLoadResult{};
  }
  TerminalConfigurationRecord row() {
    return db
        ->read_now<TerminalConfigurationRecord>(
            [](DatabaseConnection& c) -> Result<TerminalConfigurationRecord> {
              auto r =
                  fetchOne<TerminalConfigurationRecord>(c, "WHERE \"id\" = ?1", kTerminalConfigurationID);
              if (!r) return std::move(r).error();
              if (!*r) return diagnostics::Error(DatabaseErrc::Other);
              return **r;
            })
        .value();
  }
  StoreResult<tc::TerminalConfiguration> apply(const Mutation& m, Date now = at_ms(9000)) {
    return edit<tc::TerminalConfiguration>(
        [&](DatabaseConnection& c) { return apply_terminal_configuration_mutation(c, m, now); });
  }
  StoreResult<std::monostate> apply(const TerminalThemeMutation& m) {
    return edit<std::monostate>([&](DatabaseConnection& c) { return apply_terminal_theme_mutation(c, m); });
  }
  void set_columns(const std::string& assignments) {
    ASSERT_TRUE(write([&](DatabaseConnection& c) {
      return c.execute(concat({"UPDATE \"terminalConfigurationRecords\" SET ", assignments}));
    }));
  }
  TerminalThemeRecord theme(std::string id, std::string name = "Mine") {
    auto t = terminal_themes::catalog_theme(terminal_themes::kDefaultDarkCatalogThemeID)->theme;
    t.id = std::move(id);
    t.name = std::move(name);
    return *TerminalThemeRecord::from(t, TerminalThemeRecordSource::User, at_ms(1000), at_ms(1000));
  }
  std::vector<TerminalThemeRecord> themes() {
    return db
        ->read_now<std::vector<TerminalThemeRecord>>(
            [](DatabaseConnection& c) { return fetchAll<TerminalThemeRecord>(c, "ORDER BY \"id\""); })
        .value();
  }
};

// Every row of the version-1 tables, as text, in key order.
std::string version_one_rows(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string out;
  for (const char* table : {"credentialRecords", "credentialMutationIntentRecords", "knownHostRecords",
                            "securitySettingsRecords", "syncPolicyRecords", "syncCorpusAuthorizationRecords"}) {
    const std::string sql = std::string("SELECT * FROM \"") + table + "\" ORDER BY \"id\"";
    auto append = [](void* text, int n, char** values, char**) {
      auto& s = *static_cast<std::string*>(text);
      for (int i = 0; i < n; ++i) s.append(values[i] ? values[i] : "NULL").append("|");
      s.append("\n");
      return 0;
    };
    out.append(table).append(":\n");
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), append, &out, nullptr), SQLITE_OK) << table;
  }
  sqlite3_close(raw);
  return out;
}

TEST(SettingsMigration, AVersionOneFileKeepsItsRowsAndGainsTheSettingsWithDefaults) {
  records_test::TempDir temp;
  boost::asio::io_context io;
  const auto path = temp.path / "records.sqlite";
  {
    std::ifstream in(std::filesystem::path(KR_MODULE_DIR) / "tests/data/v0001_with_rows.sql");
    std::string sql((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  const std::string before = version_one_rows(path);
  ASSERT_GT(std::count(before.begin(), before.end(), '\n'), 12) << before;
  DatabaseOptions o;
  o.path = path;
  o.executor = io.get_executor();
  o.watch_other_processes = false;
  auto db = Database::open(o);
  ASSERT_TRUE(db) << db.error().report();
  EXPECT_EQ(version_one_rows(path), before);

  auto appearance = read_store_now<tc::AppAppearanceSettings>(
      **db, [](DatabaseConnection& c) { return load_app_appearance(c); });
  ASSERT_TRUE(appearance);
  EXPECT_EQ(*appearance, tc::AppAppearanceSettings::initial(std::string(kAppAppearanceSettingsID)));
  auto terminal = read_store_now<tc::TerminalConfigurationLoadResult>(
      **db, [](DatabaseConnection& c) { return load_terminal_configuration(c); });
  ASSERT_TRUE(terminal);
  EXPECT_EQ(*terminal, tc::TerminalConfigurationLoadResult::loaded(
                           tc::TerminalConfiguration::initial(std::string(kTerminalConfigurationID))));
  auto empty = (*db)->read_now<std::int64_t>([](DatabaseConnection& c) -> Result<std::int64_t> {
    auto t = countWhere<TerminalThemeRecord>(c);
    auto i = countWhere<AccountDataResetIntentRecord>(c);
    if (!t || !i) return diagnostics::Error(DatabaseErrc::Other);
    return *t + *i;
  });
  EXPECT_EQ(empty.value(), 0);
}

TEST_F(SettingsStoreTest, ConfigurationMutationsHaveTwentyFiveCasePathsInOrder) {
  const auto& paths = Mutation::allCasePaths();
  ASSERT_EQ(paths.size(), 25u);
  EXPECT_EQ(paths[8].name, "keyRepeatRate");
  EXPECT_EQ(paths[9].name, "resetKeyRepeat");
  EXPECT_EQ(paths[10].name, "minimumContrast");
  EXPECT_EQ(paths[24].name, "themeMode");
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(paths[i].index, i);
  const auto block = Mutation::cursorShape(tc::TerminalCursorShape::Block);
  EXPECT_EQ(Mutation::cursorShapePath.extract(block), tc::TerminalCursorShape::Block);
  EXPECT_FALSE(Mutation::optionAsMetaPath.extract(block));
  EXPECT_TRUE(Mutation::resetKeyRepeatPath.extract(Mutation::resetKeyRepeat()));
  EXPECT_FALSE(Mutation::resetKeyRepeatPath.extract(Mutation::keyRepeatRate(20)));
  EXPECT_EQ(sync_runtime_models::casePathOf(paths, block).name, "cursorShape");
  EXPECT_EQ(Mutation::fontSizePath.embed(12), Mutation::fontSize(12));

  EXPECT_EQ(Mutation::fontSize(0), Mutation::fontSize(-0.0));
  EXPECT_NE(Mutation::fontSize(12), Mutation::lineHeight(12));
  EXPECT_NE(Mutation::fontSize(std::nan("")), Mutation::fontSize(std::nan("")));
  EXPECT_EQ(Mutation::fontFamily("Caf\u00e9"), Mutation::fontFamily("Cafe\u0301"));
  EXPECT_EQ(Mutation::resetKeyRepeat(), Mutation::resetKeyRepeat());
  EXPECT_NE(Mutation::copyOnSelect(true), Mutation::cursorBlink(true));
}

TEST_F(SettingsStoreTest, EachMutationSetsItsColumnAndStampsTheRow) {
  struct Case {
    Mutation mutation;
    std::function<bool(const TerminalConfigurationRecord&)> shows;
  } cases[] = {
      {Mutation::bellBehavior(tc::TerminalBellBehavior::Audible),
       [](auto& r) { return r.bellBehavior == "audible"; }},
      {Mutation::copyOnSelect(true), [](auto& r) { return r.copyOnSelect; }},
      {Mutation::cursorBlink(false), [](auto& r) { return !r.cursorBlink; }},
      {Mutation::cursorShape(tc::TerminalCursorShape::Underline),
       [](auto& r) { return r.cursorShape == "underline"; }},
      {Mutation::fontFamily("Iosevka Term"), [](auto& r) { return r.fontFamily == "Iosevka Term"; }},
      {Mutation::fontSize(72), [](auto& r) { return r.fontSize == 72; }},
      {Mutation::imageStorageLimitBytes(0), [](auto& r) { return r.imageStorageLimitBytes == 0; }},
      {Mutation::keyRepeatDelay(2), [](auto& r) { return r.keyRepeatDelay == 2; }},
      {Mutation::keyRepeatRate(1), [](auto& r) { return r.keyRepeatRate == 1; }},
      {Mutation::resetKeyRepeat(), [](auto& r) { return r.keyRepeatDelay == 0.5 && r.keyRepeatRate == 20; }},
      {Mutation::minimumContrast(4.5), [](auto& r) { return r.minimumContrast == 4.5; }},
      {Mutation::optionAsMeta(tc::TerminalOptionAsMeta::Both),
       [](auto& r) { return r.optionAsMeta == "both"; }},
      {Mutation::fontLigatures(true), [](auto& r) { return r.fontLigatures; }},
      {Mutation::lineHeight(1.25), [](auto& r) { return r.lineHeight == 1.25; }},
      {Mutation::fontThicken(true), [](auto& r) { return r.fontThicken; }},
      {Mutation::padding(-0.0), [](auto& r) { return r.padding == 0; }},
      {Mutation::boldIsBright(true), [](auto& r) { return r.boldIsBright; }},
      {Mutation::generatesPalette(true), [](auto& r) { return r.generatesPalette; }},
      {Mutation::scrollbackLimit(1'000'000), [](auto& r) { return r.scrollbackLimit == 1'000'000; }},
      {Mutation::scrollToBottomOnInput(false), [](auto& r) { return !r.scrollToBottomOnInput; }},
      {Mutation::scrollToBottomOnOutput(true), [](auto& r) { return r.scrollToBottomOnOutput; }},
      {Mutation::selectionClearOnCopy(true), [](auto& r) { return r.selectionClearOnCopy; }},
      {Mutation::selectionClearOnTyping(false), [](auto& r) { return !r.selectionClearOnTyping; }},
      {Mutation::terminalNotificationsEnabled(true), [](auto& r) { return r.terminalNotificationsEnabled; }},
      {Mutation::themeMode(tc::TerminalThemeMode::Single), [](auto& r) { return r.themeMode == "single"; }},
  };
  ASSERT_EQ(std::size(cases), 25u);
  ASSERT_TRUE(apply(Mutation::keyRepeatDelay(1)));
  ASSERT_TRUE(apply(Mutation::keyRepeatRate(50)));
  std::int64_t n = 0;
  for (const auto& c : cases) {
    auto before = row();
    const Date now = at_ms(10'000 + ++n);
    auto after_value = apply(c.mutation, now);
    ASSERT_TRUE(after_value) << sync_runtime_models::casePathOf(Mutation::allCasePaths(), c.mutation).name;
    auto after = row();
    EXPECT_TRUE(c.shows(after)) << n;
    EXPECT_EQ(after.updatedAt, now);
    // The value returned is what loading now gives.
    EXPECT_EQ(load().configuration, *after_value);
    // Nothing else moved: undoing the edit's column gives the row before.
    auto undone = after;
    c.mutation.apply(undone, load_terminal_configuration(before, [](auto) { return true; }).configuration);
    undone.updatedAt = before.updatedAt;
    EXPECT_EQ(undone, before) << n;
  }
}

TEST_F(SettingsStoreTest, RefusedEditsLeaveTheRowAsItWasAndReadable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Mutation mutation;
    std::vector<Issue> issues;
  } cases[] = {
      {Mutation::fontSize(nan), {Issue::InvalidFontSize}},
      {Mutation::fontSize(5), {Issue::InvalidFontSize}},
      {Mutation::fontSize(inf), {Issue::InvalidFontSize}},
      {Mutation::fontFamily(" "), {Issue::EmptyFontFamily}},
      {Mutation::keyRepeatDelay(nan), {Issue::InvalidKeyRepeat}},
      {Mutation::keyRepeatRate(100.5), {Issue::InvalidKeyRepeat}},
      {Mutation::lineHeight(-inf), {Issue::InvalidRendererSetting}},
      {Mutation::padding(nan), {Issue::InvalidRendererSetting}},
      {Mutation::minimumContrast(22), {Issue::InvalidRendererSetting}},
      {Mutation::imageStorageLimitBytes(-1), {Issue::InvalidRendererSetting}},
      {Mutation::scrollbackLimit(1'000'001), {Issue::InvalidScrollbackLimit}},
  };
  const auto before = row();
  for (const auto& c : cases) {
    auto r = apply(c.mutation);
    ASSERT_FALSE(r);
    EXPECT_EQ(refusal_in(r.error()),
              StorageDomainError::invalidConfiguration(std::string(kTerminalConfigurationID), c.issues));
    EXPECT_EQ(row(), before);
  }
  EXPECT_EQ(load().kind, tc::TerminalConfigurationLoadResult::Case::Loaded);

  ASSERT_TRUE(write([](DatabaseConnection& c) { return deleteWhere<TerminalConfigurationRecord>(c, ""); }));
  auto missing = apply(Mutation::cursorBlink(true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(refusal_in(missing.error()).kind(), StorageDomainError::Case::MissingConfiguration);
  auto loaded = read_store_now<tc::TerminalConfigurationLoadResult>(
      *db, [](DatabaseConnection& c) { return load_terminal_configuration(c); });
  ASSERT_FALSE(loaded);
  EXPECT_EQ(refusal_in(loaded.error()).kind(), StorageDomainError::Case::MissingConfiguration);
}

TEST_F(SettingsStoreTest, UnknownEnumerationTextsShowTheDefaultUntilTheirOwnEdit) {
  set_columns(
      "\"cursorShape\" = 'hexagon', \"bellBehavior\" = 'Visual', \"optionAsMeta\" = 'alt', "
      "\"themeMode\" = 'triple'");
  auto shown = load().configuration;
  EXPECT_EQ(shown.cursorShape, tc::TerminalCursorShape::Block);
  EXPECT_EQ(shown.bellBehavior, tc::TerminalBellBehavior::Visual);
  EXPECT_EQ(shown.optionAsMeta, tc::TerminalOptionAsMeta::Left);
  EXPECT_EQ(shown.themeMode, tc::TerminalThemeMode::SystemPair);

  ASSERT_TRUE(apply(Mutation::fontSize(15)));
  ASSERT_TRUE(apply(Mutation::bellBehavior(tc::TerminalBellBehavior::Disabled)));
  auto r = row();
  EXPECT_EQ(r.cursorShape, "hexagon");
  EXPECT_EQ(r.optionAsMeta, "alt");
  EXPECT_EQ(r.themeMode, "triple");
  EXPECT_EQ(r.bellBehavior, "disabled");
  ASSERT_TRUE(apply(Mutation::cursorShape(tc::TerminalCursorShape::Bar)));
  EXPECT_EQ(row().cursorShape, "bar");
  EXPECT_EQ(row().optionAsMeta, "alt");

  // Appearance: the same rule.
  ASSERT_TRUE(write([](DatabaseConnection& c) {
    return c.execute(
        "UPDATE \"appAppearanceSettingsRecords\" SET \"appIcon\" = 'Hologram', \"colorScheme\" = 'Dusk'");
  }));
  auto appearance = read_store_now<tc::AppAppearanceSettings>(
      *db, [](DatabaseConnection& c) { return load_app_appearance(c); });
  ASSERT_TRUE(appearance);
  EXPECT_EQ(appearance->appIcon, "Primary");
  EXPECT_EQ(appearance->colorScheme, Scheme::System);
  auto edited = edit<tc::AppAppearanceSettings>([](DatabaseConnection& c) {
    return apply_app_appearance_mutation(c, AppAppearanceMutation::colorScheme(Scheme::Dark), at_ms(7));
  });
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->colorScheme, Scheme::Dark);
  auto stored = db->read_now<std::optional<AppAppearanceSettingsRecord>>([](DatabaseConnection& c) {
                    return fetchOne<AppAppearanceSettingsRecord>(c, "");
                  }).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->appIcon, "Hologram");
  EXPECT_EQ(stored->colorScheme, "dark");
  EXPECT_EQ(stored->updatedAt, at_ms(7));
  ASSERT_TRUE(edit<tc::AppAppearanceSettings>([](DatabaseConnection& c) {
    return apply_app_appearance_mutation(c, AppAppearanceMutation::appIcon(tc::AppIconChoice::ScreenSharing),
                                         at_ms(8));
  }));
  EXPECT_EQ(db->read_now<std::optional<AppAppearanceSettingsRecord>>(
                  [](DatabaseConnection& c) { return fetchOne<AppAppearanceSettingsRecord>(c, ""); })
                .value()
                ->appIcon,
            "ScreenSharing");
  EXPECT_NE(AppAppearanceMutation::colorScheme(Scheme::Light),
            AppAppearanceMutation::appIcon(tc::AppIconChoice::Light));

  ASSERT_TRUE(write([](DatabaseConnection& c) { return deleteWhere<AppAppearanceSettingsRecord>(c, ""); }));
  auto gone = read_store_now<tc::AppAppearanceSettings>(
      *db, [](DatabaseConnection& c) { return load_app_appearance(c); });
  ASSERT_FALSE(gone);
  EXPECT_EQ(refusal_in(gone.error()).kind(), StorageDomainError::Case::InvalidAppAppearanceSettings);
}

TEST_F(SettingsStoreTest, AnUnusableReferenceNeedsRepairAndARepairClearsIt) {
  ASSERT_TRUE(apply(TerminalThemeMutation::save(theme("t1"), std::nullopt, at_ms(1))));
  struct Case {
    std::string assignment;
    RefIssue issue;
  } cases[] = {
      {"\"themeReference\" = ' catalog:paper'", RefIssue::malformed(Slot::Single, " catalog:paper")},
      {"\"themeReference\" = ''", RefIssue::malformed(Slot::Single, "")},
      {"\"lightThemeReference\" = 'catalog:nowhere'", RefIssue::missingCatalog(Slot::Light, "nowhere")},
      {"\"darkThemeReference\" = 'user:gone'", RefIssue::missingUser(Slot::Dark, "gone")},
      // The first unusable slot is the one reported.
      {"\"darkThemeReference\" = 'user:gone', \"lightThemeReference\" = 'theme:x'",
       RefIssue::malformed(Slot::Light, "theme:x")},
  };
  for (const auto& c : cases) {
    set_columns(
        "\"themeReference\" = 'user:t1', \"lightThemeReference\" = 'catalog:paper', "
        "\"darkThemeReference\" = 'catalog:ember'");
    ASSERT_EQ(load().kind, tc::TerminalConfigurationLoadResult::Case::Loaded);
    set_columns(c.assignment);
    const auto stored = row();
    auto loaded = load();
    ASSERT_EQ(loaded.kind, tc::TerminalConfigurationLoadResult::Case::NeedsRepair) << c.assignment;
    EXPECT_EQ(loaded.issue, c.issue);
    EXPECT_EQ(loaded.configuration.reference(c.issue.slot),
              tc::TerminalConfiguration::default_reference(c.issue.slot));

    // Other edits go on and keep the stored text.
    ASSERT_TRUE(apply(Mutation::boldIsBright(true)));
    auto kept = row();
    EXPECT_EQ(kept.themeReference, stored.themeReference);
    EXPECT_EQ(kept.lightThemeReference, stored.lightThemeReference);
    EXPECT_EQ(kept.darkThemeReference, stored.darkThemeReference);

    // Repairing every unusable slot clears it.
    for (int round = 0; round < 3 && load().kind != tc::TerminalConfigurationLoadResult::Case::Loaded;
         ++round) {
      const Slot slot = load().issue->slot;
      ASSERT_TRUE(apply(TerminalThemeMutation::repairReference(Ref::catalog("paper"), slot, at_ms(50))));
    }
    EXPECT_EQ(load().kind, tc::TerminalConfigurationLoadResult::Case::Loaded);
    EXPECT_EQ(load().configuration.reference(c.issue.slot), Ref::catalog("paper"));
    EXPECT_EQ(row().updatedAt, at_ms(50));
  }
}

TEST_F(SettingsStoreTest, SelectingAThemeSetsTheSchemesSlotAndMode) {
  ASSERT_TRUE(apply(TerminalThemeMutation::save(theme("t1"), std::nullopt, at_ms(1))));
  struct Case {
    Ref ref;
    Scheme scheme;
    Slot slot;
    tc::TerminalThemeMode mode;
  } cases[] = {
      {Ref::user("t1"), Scheme::Light, Slot::Light, tc::TerminalThemeMode::SystemPair},
      {Ref::catalog("paper"), Scheme::System, Slot::Single, tc::TerminalThemeMode::Single},
      {Ref::catalog("ember"), Scheme::Dark, Slot::Dark, tc::TerminalThemeMode::SystemPair},
      {Ref::user("t1"), Scheme::System, Slot::Single, tc::TerminalThemeMode::Single},
  };
  std::int64_t n = 100;
  for (const auto& c : cases) {
    ASSERT_TRUE(apply(TerminalThemeMutation::selectReference(c.ref, c.scheme, at_ms(++n))));
    auto loaded = load();
    EXPECT_EQ(loaded.kind, tc::TerminalConfigurationLoadResult::Case::Loaded);
    EXPECT_EQ(loaded.configuration.reference(c.slot), c.ref);
    EXPECT_EQ(loaded.configuration.themeMode, c.mode);
    EXPECT_EQ(row().updatedAt, at_ms(n));
  }
  EXPECT_NE(TerminalThemeMutation::selectReference(Ref::user("t1"), Scheme::Dark, at_ms(1)),
            TerminalThemeMutation::selectReference(Ref::user("t1"), Scheme::Dark, at_ms(2)));
}

TEST_F(SettingsStoreTest, ThemeReferencesThatNameNothingAreRefusedAndWriteNothing) {
  const auto before = row();
  auto nameless = theme("t9");
  nameless.name = "";
  struct Case {
    TerminalThemeMutation mutation;
    StorageDomainError error;
  } cases[] = {
      {TerminalThemeMutation::selectReference(Ref::user("gone"), Scheme::Dark, at_ms(1)),
       StorageDomainError(StorageDomainError::Case::MissingTheme, "gone")},
      {TerminalThemeMutation::selectReference(Ref::catalog("nowhere"), Scheme::Light, at_ms(1)),
       StorageDomainError::unresolvedThemeReference("catalog:nowhere",
                                                    RefIssue::missingCatalog(Slot::Light, "nowhere"))},
      {TerminalThemeMutation::repairReference(Ref::catalog("harbor-dark "), Slot::Dark, at_ms(1)),
       StorageDomainError::unresolvedThemeReference("catalog:harbor-dark ",
                                                    RefIssue::malformed(Slot::Dark, "catalog:harbor-dark "))},
      {TerminalThemeMutation::repairReference(Ref::user(""), Slot::Single, at_ms(1)),
       StorageDomainError::unresolvedThemeReference("user:", RefIssue::malformed(Slot::Single, "user:"))},
      {TerminalThemeMutation::save(nameless, Scheme::Dark, at_ms(1)),
       StorageDomainError::invalidTheme("t9", {terminal_themes::TerminalThemeValidationIssue::EmptyName})},
      {TerminalThemeMutation::save(theme("t9 "), Scheme::Dark, at_ms(1)),
       StorageDomainError::unresolvedThemeReference("user:t9 ", RefIssue::malformed(Slot::Dark, "user:t9 "))},
  };
  for (const auto& c : cases) {
    auto r = apply(c.mutation);
    ASSERT_FALSE(r);
    EXPECT_EQ(refusal_in(r.error()), c.error);
    EXPECT_EQ(row(), before);
    EXPECT_TRUE(themes().empty());
  }
  ASSERT_TRUE(write([](DatabaseConnection& c) { return deleteWhere<TerminalConfigurationRecord>(c, ""); }));
  auto r = apply(TerminalThemeMutation::save(theme("t1"), Scheme::Light, at_ms(1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(refusal_in(r.error()).kind(), StorageDomainError::Case::MissingConfiguration);
  EXPECT_TRUE(themes().empty());
}

TEST_F(SettingsStoreTest, SavingUpsertsByIdKeepingCreatedAtAndMaySelect) {
  auto first = theme("t1", "First");
  first.createdAt = at_ms(1000);
  ASSERT_TRUE(apply(TerminalThemeMutation::save(first, std::nullopt, at_ms(2000))));
  auto second = theme("t1", "Second");
  second.createdAt = at_ms(5000);
  second.backgroundHex = "#000000";
  ASSERT_TRUE(apply(TerminalThemeMutation::save(second, Scheme::Dark, at_ms(6000))));
  auto stored = themes();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "Second");
  EXPECT_EQ(stored[0].backgroundHex, "#000000");
  EXPECT_EQ(stored[0].createdAt, at_ms(1000));
  EXPECT_EQ(stored[0].updatedAt, at_ms(6000));
  EXPECT_EQ(load().configuration.darkThemeReference, Ref::user("t1"));
  EXPECT_EQ(row().updatedAt, at_ms(6000));

  // An invalid theme is refused with its issues.
  auto bad = theme("t2");
  bad.source = "builtin";
  bad.cursorHex = "nope";
  auto r = apply(TerminalThemeMutation::save(bad, std::nullopt, at_ms(7000)));
  ASSERT_FALSE(r);
  EXPECT_EQ(refusal_in(r.error()), StorageDomainError::invalidTheme(
                                    "t2", {terminal_themes::TerminalThemeValidationIssue::InvalidColor,
                                           terminal_themes::TerminalThemeValidationIssue::InvalidSource}));
  EXPECT_EQ(themes().size(), 1u);

  // A theme file imported and saved.
  std::string file = "background = #101010\nforeground = #e0e0e0\n";
  for (int i = 0; i < 16; ++i)
    file += "palette = " + std::to_string(i) + "=#0" + std::to_string(i % 10) + "0000\n";
  auto imported = import_theme_file(file, "From a file", at_ms(8000));
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->source, "imported");
  EXPECT_EQ(imported->name, "From a file");
  EXPECT_TRUE(parse_uuid(imported->id));
  ASSERT_TRUE(apply(TerminalThemeMutation::save(*imported, Scheme::Light, at_ms(8000))));
  EXPECT_EQ(themes().size(), 2u);
  EXPECT_EQ(load().configuration.lightThemeReference, Ref::user(imported->id));
  auto broken = import_theme_file("background = #101010\n", "x", at_ms(1));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(),
            terminal_themes::EmulatorConfigError::invalidColor("foreground", std::nullopt, ""));

  EXPECT_NE(TerminalThemeMutation::save(first, Scheme::Dark, at_ms(1)),
            TerminalThemeMutation::save(first, std::nullopt, at_ms(1)));
}

TEST_F(SettingsStoreTest, StoreWritesRunOnTheWriterAndRollBackRefusals) {
  auto edited = coroutine_harness::drive(
      io(), write_store<tc::TerminalConfiguration>(*db, [](DatabaseConnection& c) {
        return apply_terminal_configuration_mutation(c, Mutation::fontSize(20), at_ms(1));
      }));
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->fontSize, 20);
  // A body that writes and then refuses leaves nothing behind.
  auto refused = coroutine_harness::drive(
      io(), write_store<std::monostate>(*db, [](DatabaseConnection& c) -> StoreResult<std::monostate> {
        if (auto ok = apply_terminal_configuration_mutation(c, Mutation::fontSize(30), at_ms(2)); !ok)
          return ok.error();
        return StoreError(StorageDomainError(StorageDomainError::Case::MissingTheme, "x"));
      }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refusal_in(refused.error()).kind(), StorageDomainError::Case::MissingTheme);
  auto now = coroutine_harness::drive(
      io(), read_store<tc::TerminalConfigurationLoadResult>(
              *db, [](DatabaseConnection& c) { return load_terminal_configuration(c); }));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->configuration.fontSize, 20);
}

TEST_F(SettingsStoreTest, AccountResetIntentsMoveForwardAndResumeAtStartUp) {
  using namespace sync_runtime_models;
  const AccountResetRequest request{{*parse_uuid("123e4567-e89b-12d3-a456-426614174000")},
                                    AccountTransitionKind::SignOut};
  const AccountResetRequest other{{*parse_uuid("00000000-0000-4000-8000-000000000001")},
                                  AccountTransitionKind::SwitchAccounts};
  auto run = [&]<class T>(std::function<Result<T>(DatabaseConnection&)> body) {
    return db->write_now<T>(body);
  };
  using Row = AccountDataResetIntentRecord;
  using Context = SyncRuntimeBootstrapContext;
  auto context = [&] {
    return run.operator()<Context>([](DatabaseConnection& c) { return account_reset_bootstrap_context(c); });
  };

  EXPECT_EQ(context().value(), Context::ordinary());
  auto begun =
      run.operator()<Row>([&](DatabaseConnection& c) { return begin_account_reset(c, request, "digest"); });
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->phase, AccountResetPhase::Required);
  EXPECT_EQ(begun->retainedDataDigest, "digest");
  EXPECT_EQ(run.operator()<Row>(
                   [&](DatabaseConnection& c) { return begin_account_reset(c, request, std::nullopt); })
                .value(),
            *begun);
  EXPECT_TRUE(
      run.operator()<Row>([&](DatabaseConnection& c) { return begin_account_reset(c, other, std::nullopt); })
          .error()
          .is(AccountResetIntentErrc::AnotherResetUnderWay));

  auto advance = [&](const AccountResetRequest::ID& id, AccountResetPhase p) {
    return run.operator()<Row>([&](DatabaseConnection& c) { return advance_account_reset(c, id, p); });
  };
  EXPECT_EQ(advance(request.id, AccountResetPhase::CredentialsRetired)->phase,
            AccountResetPhase::CredentialsRetired);
  EXPECT_EQ(advance(request.id, AccountResetPhase::CredentialsRetired)->phase,
            AccountResetPhase::CredentialsRetired);
  EXPECT_TRUE(advance(request.id, AccountResetPhase::ScenesQuiesced)
                  .error()
                  .is(AccountResetIntentErrc::PhaseWouldGoBack));
  EXPECT_TRUE(
      advance(other.id, AccountResetPhase::SyncEngineReset).error().is(AccountResetIntentErrc::OtherRequest));
  EXPECT_EQ(context().value(), Context::resumeAccountReset(request.id, AccountTransitionKind::SignOut,
                                                           AccountResetPhase::CredentialsRetired));

  // A row no version can read keeps start-up from taking the ordinary path.
  ASSERT_TRUE(write([](DatabaseConnection& c) {
    return c.execute("UPDATE \"accountDataResetIntentRecords\" SET \"phase\" = 'corpusWiped'");
  }));
  auto unreadable = context();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().is(DecodingErrc::DataCorrupted));
  ASSERT_TRUE(write([](DatabaseConnection& c) {
    return c.execute("UPDATE \"accountDataResetIntentRecords\" SET \"phase\" = 'corpusDeleted'");
  }));

  EXPECT_TRUE(run.operator()<std::monostate>(
                     [&](DatabaseConnection& c) { return complete_account_reset(c, other.id); })
                  .error()
                  .is(AccountResetIntentErrc::OtherRequest));
  ASSERT_TRUE(run.operator()<std::monostate>(
      [&](DatabaseConnection& c) { return complete_account_reset(c, request.id); }));
  EXPECT_EQ(context().value(), Context::ordinary());
  EXPECT_TRUE(advance(request.id, AccountResetPhase::SyncEngineReset)
                  .error()
                  .is(AccountResetIntentErrc::NoResetUnderWay));

  // Two rows (written by hand) are not one reset.
  ASSERT_TRUE(write([&](DatabaseConnection& c) -> Result<void> {
    if (auto r = insert(c, Row{"a", request.id.rawValue, request.kind, AccountResetPhase::Required, {}}); !r)
      return r;
    return insert(c, Row{"b", other.id.rawValue, other.kind, AccountResetPhase::Required, {}});
  }));
  EXPECT_TRUE(context().error().is(AccountResetIntentErrc::SeveralIntents));
}

}  // namespace
