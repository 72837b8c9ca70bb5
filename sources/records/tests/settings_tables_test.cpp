// The tables of schema version 3: account-data reset intents, app appearance,
// terminal settings and terminal themes.
#include <gtest/gtest.h>

#include "records/account_data_reset_intent_record.hpp"
#include "records/app_appearance_settings_record.hpp"
#include "records/terminal_configuration_record.hpp"
#include "records/terminal_theme_record.hpp"
#include "terminal_themes/theme_catalog.hpp"
#include "terminal_themes/theme_json.hpp"
#include "test_support.hpp"

namespace {

using namespace records;
using diagnostics::Result;
using SettingsTablesTest = records_test::TablesFixture;
using sync_runtime_models::AccountResetPhase;
using sync_runtime_models::AccountTransitionKind;
using Issue = terminal_themes::TerminalThemeValidationIssue;

// The argument counts milliseconds from the epoch of Date, so 1'700'000'000'250 ends in a quarter
// of a second that a round trip has to bring back.
Date at_ms(std::int64_t ms) {
  return Date(std::chrono::milliseconds(ms));
}

// The request id is given in capitals on purpose: the stored text is checked in small letters
// further down. The last field, the digest, stays empty and so is written as NULL.
AccountDataResetIntentRecord intent() {
  return {"r1", *parse_uuid("123E4567-E89B-12D3-A456-426614174000"), AccountTransitionKind::SwitchAccounts,
          AccountResetPhase::CorpusDeleted, std::nullopt};
}

// Starts from the initial configuration and changes three fields, among them a fractional font
// size. Repeated calls give equal rows, so tests compare what they read with a fresh call. The
// fixed configuration id means that a second plain insert would meet the same key.
TerminalConfigurationRecord terminal_row() {
  auto c = terminal_configuration::TerminalConfiguration::initial(std::string(kTerminalConfigurationID));
  c.fontFamily = "Iosevka Term";
  c.fontSize = 14.5;
  c.darkThemeReference = terminal_configuration::TerminalThemeReference::user("t1");
  return TerminalConfigurationRecord::from(c, at_ms(1'700'000'000'250));
}

// A valid row that leaves selectionForegroundHex and three of the four provenance columns unset,
// so it also covers NULL in the optional columns. Tests copy it and change single fields.
TerminalThemeRecord theme_row() {
  TerminalThemeRecord r;
  r.id = "t1";
  r.name = "Harbor copy";
  r.foregroundHex = "#d5dde6";
  r.backgroundHex = "#1b2129";
  r.cursorHex = "#7fb4ff";
  r.cursorTextHex = "#1b2129";
  r.selectionHex = "#34455c";
  // The palette comes from a catalog theme, so it has the length and form that validation accepts.
  // A test below edits this text by character position and relies on it starting with a bracket, a
  // quote and the first colour.
  r.ansiPaletteJSON = *terminal_themes::ansi_palette_json(
      terminal_themes::catalog_theme(terminal_themes::kDefaultDarkCatalogThemeID)->theme.ansiPalette);
  r.source = "user";
  r.provenanceCatalogID = "harbor-dark";
  r.createdAt = at_ms(1000);
  r.updatedAt = at_ms(2000);
  return r;
}

// Deletes every row of the tables.
template <class... R>
Result<void> clear(DatabaseConnection& c) {
  Result<void> out;
  // The record type appears in no argument of the lambda, so it can't be deduced and the fold
  // below has to name it for each call.
  auto one = [&]<class T>() {
    // Once one delete has failed, the remaining types are skipped and the first error is the one
    // returned.
    if (!out) return;
    if (auto r = deleteWhere<T>(c, ""); !r) out = std::move(r).error();
  };
  (one.template operator()<R>(), ...);
  return out;
}

// The text SQLite holds in one column of the first row of a table.
std::string stored_text(records_test::TablesFixture& f, const std::string& table, const std::string& column) {
  // Goes around the record decoder and reads the raw column, so a test can check the stored
  // spelling and not only that writing and reading agree.
  return f
      .read_now<std::string>([&](DatabaseConnection& c) -> Result<std::string> {
        auto s = c.prepare(concat({"SELECT ", records::quoted(column), " FROM ", records::quoted(table)}));
        if (!s) return std::move(s).error();
        (void)(*s)->step();
        // The column is read before the reset, because a statement that has been reset has no
        // current row.
        auto text = (*s)->column_text(0);
        (*s)->reset();
        return text;
      })
      .value();
}

TEST_F(SettingsTablesTest, ColumnsCountsAndFragments) {
  // One entry per table: the columns of the record, those of its Draft, the width of its
  // Selection, then the expected count and the name of the last column. A new column in a record
  // has to change the count here.
  struct Case {
    TableColumns cols;
    TableColumns draft;
    std::size_t selection;
    std::size_t count;
    std::string_view last;
  } cases[] = {
      {tableColumns<AccountDataResetIntentRecord>(), tableColumns<AccountDataResetIntentRecord::Draft>(),
       Selection<AccountDataResetIntentRecord>::kColumnCount, 5, "retainedDataDigest"},
      {tableColumns<AppAppearanceSettingsRecord>(), tableColumns<AppAppearanceSettingsRecord::Draft>(),
       Selection<AppAppearanceSettingsRecord>::kColumnCount, 4, "updatedAt"},
      {tableColumns<TerminalConfigurationRecord>(), tableColumns<TerminalConfigurationRecord::Draft>(),
       Selection<TerminalConfigurationRecord>::kColumnCount, 29, "updatedAt"},
      {tableColumns<TerminalThemeRecord>(), tableColumns<TerminalThemeRecord::Draft>(),
       Selection<TerminalThemeRecord>::kColumnCount, 16, "updatedAt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cols.count(), c.count);
    EXPECT_EQ(c.draft.count(), c.count);
    EXPECT_EQ(c.selection, c.count);
    // No column is read-only, so an insert covers the whole row, the key included.
    EXPECT_EQ(c.cols.writableColumns, c.cols.allColumns);
    EXPECT_EQ(c.cols.allColumns.front().name, "id");
    EXPECT_EQ(c.cols.allColumns.back().name, c.last);
    // An assertion that stops the test, since the next line dereferences the key.
    ASSERT_TRUE(c.cols.primaryKey);
    EXPECT_EQ(c.cols.primaryKey->name, "id");
    // The Draft has the same "id" column but doesn't declare it as primary key, because a draft
    // may exist without one.
    EXPECT_FALSE(c.draft.primaryKey);
    EXPECT_EQ(c.cols.queryFragment, c.draft.queryFragment);
  }
  // Positions count from zero, so index 5 is the sixth of 29 columns. Moving a column changes the
  // order of the select list, which these three similar names would reveal.
  const auto terminal = tableColumns<TerminalConfigurationRecord>();
  EXPECT_EQ(terminal.allColumns[5].name, "darkThemeReference");
  EXPECT_EQ(terminal.allColumns[11].name, "lightThemeReference");
  EXPECT_EQ(terminal.allColumns[26].name, "themeReference");
  // Each column is quoted and prefixed with its table, in declaration order.
  EXPECT_EQ(tableColumns<AccountDataResetIntentRecord>().queryFragment,
            "\"accountDataResetIntentRecords\".\"id\", \"accountDataResetIntentRecords\".\"requestID\", "
            "\"accountDataResetIntentRecords\".\"kind\", \"accountDataResetIntentRecords\".\"phase\", "
            "\"accountDataResetIntentRecords\".\"retainedDataDigest\"");
  const auto themes = tableColumns<TerminalThemeRecord>();
  // The flag follows the field type: this column may be NULL, while the palette must be present.
  EXPECT_TRUE(themes["selectionForegroundHex"]->optional);
  EXPECT_FALSE(themes["ansiPaletteJSON"]->optional);
  EXPECT_EQ(themes.allColumns[14].name, "createdAt");
}

TEST_F(SettingsTablesTest, EveryTableRoundTripsAndDraftsWriteTheSameColumns) {
  AppAppearanceSettingsRecord appearance{"a1", "Retro", "dark", at_ms(5)};
  // Fills the four optional columns that theme_row() leaves empty, so between them the two rows
  // cover NULL and text in each of these.
  auto with_provenance = theme_row();
  with_provenance.id = "t2";
  with_provenance.selectionForegroundHex = "#ffffff";
  with_provenance.provenanceName = "Harbor Dark";
  with_provenance.provenanceSourceName = "catalog";
  with_provenance.provenanceUpstreamCommit = "0123abc";
  ASSERT_TRUE(write([&](DatabaseConnection& c) -> Result<void> {
    // The reads below compare a whole table with the rows inserted here, so anything already in
    // these two tables has to go first.
    if (auto r = clear<AppAppearanceSettingsRecord, TerminalConfigurationRecord>(c); !r) return r;
    // The braced list is built before the loop starts, so all five inserts run even if an early
    // one fails. The loop then returns the first failure in list order.
    for (auto r : {insert(c, intent()), insert(c, appearance), insert(c, terminal_row()),
                   insert(c, theme_row()), insert(c, with_provenance)})
      if (!r) return r;
    return {};
  }));
  // The first argument only tells the compiler which record type to fetch; its value is ignored.
  auto read = [&]<class R>(const R&, std::string_view order = "") {
    return read_now<std::vector<R>>([&](DatabaseConnection& c) { return fetchAll<R>(c, order); }).value();
  };
  EXPECT_EQ(read(intent()), std::vector{intent()});
  EXPECT_EQ(read(appearance), std::vector{appearance});
  EXPECT_EQ(read(terminal_row()), std::vector{terminal_row()});
  // Two rows need an explicit order, as SQL promises none without it; "t1" sorts before "t2". The
  // extra parentheses keep the comma inside the braces from splitting the macro argument.
  EXPECT_EQ(read(theme_row(), "ORDER BY \"id\""), (std::vector{theme_row(), with_provenance}));

  // A draft made from a row writes the same 29 (16, 5, 4) values, the key included.
  ASSERT_TRUE(write([&](DatabaseConnection& c) -> Result<void> {
    // The drafts carry the same ids as the rows written above, so those rows are removed to avoid
    // key conflicts.
    if (auto r = clear<TerminalConfigurationRecord, TerminalThemeRecord, AccountDataResetIntentRecord,
                       AppAppearanceSettingsRecord>(c);
        !r)
      return r;
    for (auto r : {insert(c, TerminalConfigurationRecord::Draft(terminal_row())),
                   insert(c, TerminalThemeRecord::Draft(with_provenance)),
                   insert(c, AccountDataResetIntentRecord::Draft(intent())),
                   insert(c, AppAppearanceSettingsRecord::Draft(appearance))})
      if (!r) return r;
    return {};
  }));
  EXPECT_EQ(read(terminal_row()), std::vector{terminal_row()});
  // Only the row with full provenance was written as a draft, so one row comes back and no order
  // is needed.
  EXPECT_EQ(read(theme_row()), std::vector{with_provenance});
  EXPECT_EQ(read(intent()), std::vector{intent()});
  EXPECT_EQ(read(appearance), std::vector{appearance});

  // A draft without a key decodes and gets a new one when written.
  auto keyless = decode<TerminalThemeRecord::Draft>(
      "NULL, 'n', '#000000', '#000000', '#000000', '#000000', '#000000', NULL, '[]', 'user', NULL, NULL, "
      "NULL, "
      "NULL, '2024-01-01 00:00:00', '2024-01-01 00:00:00'");
  ASSERT_TRUE(keyless) << keyless.error().report();
  // The NULL key becomes an empty optional in the Draft.
  EXPECT_FALSE(keyless->id);
  // The same sixteen values fail for the full record, whose id is required.
  EXPECT_FALSE(
      decode<TerminalThemeRecord>("NULL, 'n', '#000000', '#000000', '#000000', '#000000', '#000000', NULL, "
                                  "'[]', 'user', NULL, NULL, NULL, "
                                  "NULL, '2024-01-01 00:00:00', '2024-01-01 00:00:00'"));
}

TEST_F(SettingsTablesTest, ResetIntentsStorePlainEnumerationsAndLowerCaseRequests) {
  ASSERT_TRUE(write([&](DatabaseConnection& c) { return insert(c, intent()); }));
  // intent() supplies this id in capitals, so the change to small letters happens on the way to
  // the database.
  EXPECT_EQ(stored_text(*this, "accountDataResetIntentRecords", "requestID"),
            "123e4567-e89b-12d3-a456-426614174000");
  // The enumerations are stored under these exact spellings, so changing one would leave existing
  // rows unreadable.
  EXPECT_EQ(stored_text(*this, "accountDataResetIntentRecords", "kind"), "switchAccounts");
  EXPECT_EQ(stored_text(*this, "accountDataResetIntentRecords", "phase"), "corpusDeleted");

  // The strings are SQL literals, hence the inner quotes. Matching is exact: another case, a
  // leading space or an unknown word fails the row instead of falling back to a default.
  struct Case {
    const char* kind;
    const char* phase;
    bool reads;
  } cases[] = {
      {"'signOut'", "'corpusDeleted'", true},
      {"'signOut'", "'CorpusDeleted'", false},
      {"'signOut'", "'corpusdeleted'", false},
      {"'signOut'", "' corpusDeleted'", false},
      {"'SignOut'", "'required'", false},
      {"'signOut'", "'finished'", false},
      {"'recipientChanged'", "'syncEngineReset'", true},
  };
  for (const auto& c : cases) {
    auto r = decode<AccountDataResetIntentRecord>(
        std::string("'r', '123e4567-e89b-12d3-a456-426614174000', ") + c.kind + ", " + c.phase + ", NULL");
    EXPECT_EQ(r.has_value(), c.reads) << c.kind << " " << c.phase;
    // The error is looked at only for rows expected to fail, because a decoded row holds none.
    if (!c.reads) {
      EXPECT_TRUE(r.error().is(DecodingErrc::DataCorrupted)) << r.error().report();
    }
  }
  EXPECT_EQ(decode<AccountDataResetIntentRecord>(
                "'r', '123e4567-e89b-12d3-a456-426614174000', 'signOut', 'corpusDeleted', NULL")
                ->phase,
            AccountResetPhase::CorpusDeleted);
  // Reading accepts capitals in a UUID, unlike in the enumerations, and its text form comes out in
  // small letters.
  auto upper = decode<AccountDataResetIntentRecord>(
      "'r', '123E4567-E89B-12D3-A456-426614174000', 'signOut', 'required', NULL");
  ASSERT_TRUE(upper);
  EXPECT_EQ(uuid_text(upper->requestID), "123e4567-e89b-12d3-a456-426614174000");
  EXPECT_TRUE(decode<AccountDataResetIntentRecord>("'r', 'not a uuid', 'signOut', 'required', NULL")
                  .error()
                  .is(DecodingErrc::DataCorrupted));
  // NULL in a required column is reported differently from text that is present but can't be
  // understood, which gives DataCorrupted.
  EXPECT_TRUE(
      decode<AccountDataResetIntentRecord>("'r', '123e4567-e89b-12d3-a456-426614174000', NULL, 'required', "
                                           "NULL")
          .error()
          .is(DecodingErrc::MissingRequiredColumn));

  // A NULL digest equals a NULL digest, not the empty text.
  auto empty_digest = intent();
  empty_digest.retainedDataDigest = "";
  EXPECT_EQ(intent(), intent());
  EXPECT_NE(intent(), empty_digest);
}

TEST_F(SettingsTablesTest, SettingsColumnsArePlainTextThatReadingNeverJudges) {
  // Neither value has to be a known theme or scheme: the row decodes and "Dark" keeps its capital.
  auto appearance = decode<AppAppearanceSettingsRecord>("'a', 'Hologram', 'Dark', '2024-01-01 00:00:00'");
  ASSERT_TRUE(appearance);
  EXPECT_EQ(appearance->colorScheme, "Dark");
  // Equality takes in the timestamp, so two rows with the same id differ once updatedAt moves by a
  // second.
  auto later = *appearance;
  later.updatedAt += std::chrono::seconds(1);
  EXPECT_NE(later, *appearance);
  EXPECT_EQ(later.id, appearance->id);

  // An upsert works whether or not a row with the fixed configuration id is already there.
  ASSERT_TRUE(write([&](DatabaseConnection& c) { return upsert(c, terminal_row()); }));
  // The argument is a whole select list plus its FROM clause, as built by replaced() below. It
  // must give all 29 values in column order.
  auto row = [&](const std::string& set) {
    return read_now<TerminalConfigurationRecord>([&](DatabaseConnection& c)
                                                     -> Result<TerminalConfigurationRecord> {
      // The stored row with one column replaced by a literal.
      auto s = c.prepare(concat({"WITH t AS (SELECT * FROM \"terminalConfigurationRecords\") SELECT ", set}));
      if (!s) return std::move(s).error();
      (void)(*s)->step();
      auto r = decodeRow<TerminalConfigurationRecord>(**s);
      (*s)->reset();
      return r;
    });
  };
  auto columns = tableColumns<TerminalConfigurationRecord>();
  // For "cursorShape" and "'hexagon'" this gives every quoted column name in order, with the
  // literal standing where "cursorShape" would be.
  auto replaced = [&](std::string_view column, std::string_view literal) {
    std::string list;
    for (const auto& col : columns.allColumns) {
      list.append(list.empty() ? "" : ", ");
      list.append(col.name == column ? std::string(literal) : records::quoted(col.name));
    }
    return list.append(" FROM t");
  };
  auto shape = row(replaced("cursorShape", "'hexagon'"));
  ASSERT_TRUE(shape) << shape.error().report();
  EXPECT_EQ(shape->cursorShape, "hexagon");
  // Empty text stays empty text; it isn't treated as a missing value.
  auto empty_reference = row(replaced("themeReference", "''"));
  ASSERT_TRUE(empty_reference);
  EXPECT_EQ(empty_reference->themeReference, "");
  // Unknown text passes, but NULL doesn't: the column is required.
  auto no_bell = row(replaced("bellBehavior", "NULL"));
  ASSERT_FALSE(no_bell);
  EXPECT_TRUE(no_bell.error().is(DecodingErrc::MissingRequiredColumn));
  auto later_row = terminal_row();
  // One millisecond is enough to make the rows unequal.
  later_row.updatedAt += std::chrono::milliseconds(1);
  EXPECT_NE(later_row, terminal_row());
  EXPECT_EQ(later_row.id, terminal_row().id);
}

TEST_F(SettingsTablesTest, ThemeRowsTurnIntoThemesAndReportTheirIssues) {
  auto theme = theme_row().theme();
  ASSERT_TRUE(theme);
  EXPECT_EQ(theme->name, "Harbor copy");
  EXPECT_FALSE(theme->selectionForeground);
  // The id travels with the theme, while source and both dates are passed in separately.
  auto back = TerminalThemeRecord::from(*theme, TerminalThemeRecordSource::User, at_ms(1000), at_ms(2000));
  ASSERT_TRUE(back);
  auto expected = theme_row();
  // theme_row() has a catalog id but the row built from the theme has none, so the expected row
  // drops it before the comparison.
  expected.provenanceCatalogID.reset();
  EXPECT_EQ(*back, expected);

  auto with_text = *theme;
  // Colour components run from 0 to 1, so three ones become "#ffffff".
  with_text.selectionForeground = terminal_themes::TerminalColor::rgba(1, 1, 1);
  EXPECT_EQ(TerminalThemeRecord::from(with_text, TerminalThemeRecordSource::Imported, {}, {})
                ->selectionForegroundHex,
            "#ffffff");

  EXPECT_EQ(fromRawValue<TerminalThemeRecordSource>("user"), TerminalThemeRecordSource::User);
  EXPECT_FALSE(fromRawValue<TerminalThemeRecordSource>("User"));
  // The order of the cases is checked too, with Imported first.
  EXPECT_EQ(allCases<TerminalThemeRecordSource>(),
            (std::array{TerminalThemeRecordSource::Imported, TerminalThemeRecordSource::User}));

  // Each change spoils a valid row, and issues lists what validate() must return, in that order.
  // The blank name is an em space, so Unicode white space counts as blank. "palette entry"
  // overwrites the seven characters from offset 2, the first colour with its hash sign, so the
  // count stays right and only the colour is wrong.
  struct Case {
    const char* name;
    std::function<void(TerminalThemeRecord&)> change;
    std::vector<Issue> issues;
  } cases[] = {
      {"valid", [](auto&) {}, {}},
      {"blank name", [](auto& r) { r.name = "\u2003"; }, {Issue::EmptyName}},
      {"source in capitals", [](auto& r) { r.source = "User"; }, {Issue::InvalidSource}},
      {"colour text", [](auto& r) { r.cursorHex = "blue"; }, {Issue::InvalidColor}},
      {"selection text", [](auto& r) { r.selectionForegroundHex = "#12"; }, {Issue::InvalidColor}},
      {"palette of 2",
       [](auto& r) { r.ansiPaletteJSON = R"(["#000000","#ffffff"])"; },
       {Issue::InvalidANSIPaletteCount}},
      {"palette not JSON", [](auto& r) { r.ansiPaletteJSON = "#000000"; }, {Issue::InvalidANSIPaletteCount}},
      {"palette repeats a key",
       [](auto& r) { r.ansiPaletteJSON = R"([{"a":1,"a":1}])"; },
       {Issue::InvalidANSIPaletteCount}},
      {"palette entry", [](auto& r) { r.ansiPaletteJSON.replace(2, 7, "#zzzzzz"); }, {Issue::InvalidColor}},
      {"everything",
       [](auto& r) { r.name = "", r.source = "", r.backgroundHex = "", r.ansiPaletteJSON = R"([1])"; },
       {Issue::EmptyName, Issue::InvalidANSIPaletteCount, Issue::InvalidColor, Issue::InvalidSource}},
  };
  for (const auto& c : cases) {
    // A fresh row per case keeps one change from leaking into the next.
    auto r = theme_row();
    c.change(r);
    EXPECT_EQ(validate(r), c.issues) << c.name;
    if (!c.issues.empty()) {
      // The conversion refuses the row with the same list of issues and the row's id. The valid
      // case is left out because it has no error to read.
      EXPECT_EQ(r.theme().error(), StorageDomainError::invalidTheme(r.id, c.issues)) << c.name;
    }
  }
}

}  // namespace
