/*
 * Checks how input control settings pass through storage: item lists as JSON text, the conversion
 * between a stored row and settings in both directions, and edits applied to a real database file.
 * The list and row tests are plain conversions; the fixture opens a fresh database in a temporary
 * directory and runs loads and edits through its write path. Common to them is one rule: texts
 * this build does not know are carried along and written back, while malformed lists are refused
 * with an error.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>

#include "input_controls/input_control_settings_storage.hpp"
#include "records/database.hpp"

namespace {

using namespace input_controls;
using Issue = records::InputControlSettingsValidationIssue;

records::Date at_ms(std::int64_t ms) { return records::Date(std::chrono::milliseconds(ms)); }

TEST(StoredItemListTest, ReadsArraysOfRawValues) {
  // The two counts are compared only for valid rows; for the others the test checks the error and
  // moves on. Repeating an item makes a list invalid even when the item is unknown, as ["x","x"]
  // shows, although a single unknown item is accepted.
  struct Row {
    const char* json;
    bool valid;
    std::size_t known;
    std::size_t unknown;
  } rows[] = {
      {R"([])", true, 0, 0},
      {R"(["command","mac.showDesktop","windows.showDesktop"])", true, 3, 0},
      {R"(["command","futureItem"])", true, 1, 1},
      {R"(["showDesktop"])", true, 0, 1},  // a shortcut needs its prefix
      {R"(["command","command"])", false, 0, 0},
      {R"(["x","x"])", false, 0, 0},
      {R"({"a":1})", false, 0, 0},
      {R"(["command",1])", false, 0, 0},
      {R"(["command")", false, 0, 0},
      {"", false, 0, 0},
      {"command,tab", false, 0, 0},
      {R"([null])", false, 0, 0},
  };
  for (const auto& r : rows) {
    auto list = decodeItemRawValues(r.json);
    ASSERT_EQ(static_cast<bool>(list), r.valid) << r.json;
    if (!list) {
      EXPECT_EQ(list.error(), Issue::InvalidItems) << r.json;
      continue;
    }
    EXPECT_EQ(list->items.size(), r.known) << r.json;
    EXPECT_EQ(list->unknown.size(), r.unknown) << r.json;
  }
  // Encoding writes the known items first and the unknown ones after them, so "later" moves from
  // the middle to the end. The order within the known items is kept.
  auto list = decodeItemRawValues(R"(["tab","later","command"])");
  EXPECT_EQ(encodeItemRawValues(list->items, list->unknown), R"(["tab","command","later"])");
}

TEST(StoredSettingsTest, RowsBecomeSettingsAndUnknownTextsSurvive) {
  // Each text field holds something unknown: the style "neon", "hologram" between two known items,
  // and the hidden item "ghost".
  records::InputControlSettingsRecord row{"inputControlSettings", "neon", R"(["tab","hologram","command"])", at_ms(1),
                                          R"(["tab","ghost"])"};
  auto stored = settingsFromRecord(row);
  ASSERT_TRUE(stored);
  // An unknown style reads as Symbols for use, but its text stays beside the settings, which is
  // how "neon" comes back below.
  EXPECT_EQ(stored->settings.labelStyle, InputControlLabelStyle::Symbols);
  EXPECT_EQ(stored->settings.arrangement,
            (std::vector{InputBarItem::key(InputBarKey::Tab), InputBarItem::modifier(InputControlModifier::Command)}));
  EXPECT_TRUE(stored->settings.hiddenItems.contains(InputBarItem::key(InputBarKey::Tab)));
  // The row is rebuilt from the whole stored value, not from its settings alone; the unknown texts
  // would be lost otherwise.
  auto back = recordFromSettings(*stored, row.id, at_ms(2));
  EXPECT_EQ(back.labelStyle, "neon");
  EXPECT_EQ(back.itemRawValues, R"(["tab","command","hologram"])");
  EXPECT_EQ(back.hiddenItemRawValues, R"(["tab","ghost"])");

  // A row's problems are gathered into one error instead of stopping at the first: the last row
  // has an empty id and broken items and must report both. A bad hidden list gives the same issue
  // as a bad item list.
  struct Bad {
    records::InputControlSettingsRecord row;
    std::vector<Issue> issues;
  } bad[] = {
      {{"", "text", "[]", at_ms(1), "[]"}, {Issue::InvalidID}},
      {{"i", "text", R"(["tab","tab"])", at_ms(1), "[]"}, {Issue::InvalidItems}},
      {{"i", "text", "[]", at_ms(1), "nope"}, {Issue::InvalidItems}},
      {{"", "text", "{", at_ms(1), "[]"}, {Issue::InvalidID, Issue::InvalidItems}},
  };
  for (const auto& b : bad) {
    auto r = settingsFromRecord(b.row);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), records::StorageDomainError::invalidInputControlSettings(b.row.id, b.issues));
  }
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = "/tmp/kestrune-input-settings-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable string. The pointer it returns
    // points into t and is copied into the path before t goes away.
    dir = ::mkdtemp(t.data());
    records::DatabaseOptions o;
    o.path = dir / "records.sqlite";
    o.executor = io.get_executor();
    o.watch_other_processes = false;
    db = *records::Database::open(o);
  }
  void TearDown() override {
    // Close first, so the files are not removed under an open database.
    db->close();
    std::filesystem::remove_all(dir);
  }
  // Every edit is stamped with 5 ms, the value the updatedAt check below relies on.
  records::StoreResult<StoredInputControlSettings> apply(const InputControlSettingsMutation& m) {
    return records::write_store_now<StoredInputControlSettings>(
        *db, [&](records::DatabaseConnection& c) { return applyInputControlSettings(c, m, at_ms(5)); });
  }
  records::StoreResult<StoredInputControlSettings> load() {
    return records::write_store_now<StoredInputControlSettings>(
        *db, [](records::DatabaseConnection& c) { return loadInputControlSettings(c); });
  }
  std::filesystem::path dir;
  // Declared before db and so destroyed after it, because the database was given this context's
  // executor.
  boost::asio::io_context io;
  std::shared_ptr<records::Database> db;
};

TEST_F(SettingsStoreTest, EditsAreStoredAndUnknownItemsKept) {
  // With nothing saved yet, loading gives the defaults instead of an error.
  EXPECT_EQ(load()->settings, InputControlSettings::defaults());
  auto keyboard = InputBarItem::keyboard();
  ASSERT_TRUE(apply(InputControlSettingsMutation::show(keyboard, false)));
  ASSERT_TRUE(apply(InputControlSettingsMutation::labelStyle(InputControlLabelStyle::Text)));
  // Reading back after both edits shows that the second one changed only the style and kept the
  // hidden keyboard.
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->settings.hiddenItems.contains(keyboard));
  EXPECT_EQ(loaded->settings.labelStyle, InputControlLabelStyle::Text);

  // A newer version's item stays through this version's edit.
  auto put = db->write_now<std::monostate>([](records::DatabaseConnection& c)
                                               -> diagnostics::Result<std::monostate> {
    // Raw SQL goes around the encoder, which lets the test plant a list that the settings types
    // could not produce.
    if (auto r = c.execute(R"(UPDATE "inputControlSettingsRecords" SET "itemRawValues" = '["tab","teleport"]')"); !r)
      return std::move(r).error();
    return std::monostate{};
  });
  ASSERT_TRUE(put);
  // Shift is not in the stored list, so this move adds it. Without a destination it lands after
  // the last known item, giving tab, shift, and then the unknown teleport.
  auto edited = apply(InputControlSettingsMutation::move(InputBarItem::modifier(InputControlModifier::Shift), std::nullopt));
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->unknownItems, std::vector<std::string>{"teleport"});
  auto row =
      db->read_now<std::optional<records::InputControlSettingsRecord>>([](records::DatabaseConnection& c) {
        // Fetches the row itself instead of loading settings, so the checks see the exact text and
        // time that were stored.
        return records::fetchOne<records::InputControlSettingsRecord>(c, R"(WHERE "id" = ?1)",
                                                                      kInputControlSettingsID);
      });
  EXPECT_EQ((*row)->itemRawValues, R"(["tab","shift","teleport"])");
  EXPECT_EQ((*row)->updatedAt, at_ms(5));

  // Malformed stored items refuse the edit and leave the row alone.
  ASSERT_TRUE(db->write_now<std::monostate>([](records::DatabaseConnection& c)
                                                -> diagnostics::Result<std::monostate> {
    if (auto r = c.execute(R"(UPDATE "inputControlSettingsRecords" SET "itemRawValues" = '["tab","tab"]')"); !r)
      return std::move(r).error();
    return std::monostate{};
  }));
  // Even a reset is refused while the stored list holds a duplicate.
  auto refused = apply(InputControlSettingsMutation::reset());
  ASSERT_FALSE(refused);
  EXPECT_EQ(records::refusal(refused.error())->kind(), records::StorageDomainError::Case::InvalidInputControlSettings);
}

}  // namespace
