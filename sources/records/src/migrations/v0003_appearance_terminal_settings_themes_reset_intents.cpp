// Schema version 3: account-data reset intents, the application's appearance,
// the terminal settings and the user's terminal themes.
//
// The tables follow version 1's rules (STRICT, "id" TEXT NOT NULL PRIMARY KEY,
// required columns NOT NULL, no CHECK on enumeration or reference texts, which
// newer versions may write). The two settings tables hold one row each, written
// here with the defaults of this version: the columns are named in the INSERT,
// so later versions that add columns still apply this one unchanged.

#include "migration.hpp"
#include "records/app_appearance_settings_record.hpp"
#include "records/column_value.hpp"
#include "records/terminal_configuration_record.hpp"
#include "runtime/clock.hpp"

namespace records::migrations {

namespace {

namespace tc = terminal_configuration;

// These statements run before the two inserts in apply(), which fill two of the tables. STRICT
// makes SQLite refuse a value that cannot be stored as its column's type, so each bound default
// has to suit its column: Booleans and counts go to INTEGER, sizes and delays to REAL,
// enumerations and theme references to TEXT.
constexpr std::string_view kTables = R"SQL(
CREATE TABLE "accountDataResetIntentRecords" (
  "id" TEXT NOT NULL PRIMARY KEY,
  "requestID" TEXT NOT NULL,
  "kind" TEXT NOT NULL,
  "phase" TEXT NOT NULL,
  "retainedDataDigest" TEXT
) STRICT;

CREATE TABLE "appAppearanceSettingsRecords" (
  "id" TEXT NOT NULL PRIMARY KEY,
  "appIcon" TEXT NOT NULL,
  "colorScheme" TEXT NOT NULL,
  "updatedAt" TEXT NOT NULL
) STRICT;

CREATE TABLE "terminalConfigurationRecords" (
  "id" TEXT NOT NULL PRIMARY KEY,
  "bellBehavior" TEXT NOT NULL,
  "copyOnSelect" INTEGER NOT NULL,
  "cursorBlink" INTEGER NOT NULL,
  "cursorShape" TEXT NOT NULL,
  "darkThemeReference" TEXT NOT NULL,
  "fontFamily" TEXT NOT NULL,
  "fontSize" REAL NOT NULL,
  "imageStorageLimitBytes" INTEGER NOT NULL,
  "keyRepeatDelay" REAL NOT NULL,
  "keyRepeatRate" REAL NOT NULL,
  "lightThemeReference" TEXT NOT NULL,
  "minimumContrast" REAL NOT NULL,
  "optionAsMeta" TEXT NOT NULL,
  "fontLigatures" INTEGER NOT NULL,
  "lineHeight" REAL NOT NULL,
  "fontThicken" INTEGER NOT NULL,
  "padding" REAL NOT NULL,
  "boldIsBright" INTEGER NOT NULL,
  "generatesPalette" INTEGER NOT NULL,
  "scrollbackLimit" INTEGER NOT NULL,
  "scrollToBottomOnInput" INTEGER NOT NULL,
  "scrollToBottomOnOutput" INTEGER NOT NULL,
  "selectionClearOnCopy" INTEGER NOT NULL,
  "selectionClearOnTyping" INTEGER NOT NULL,
  "terminalNotificationsEnabled" INTEGER NOT NULL,
  "themeReference" TEXT NOT NULL,
  "themeMode" TEXT NOT NULL,
  "updatedAt" TEXT NOT NULL
) STRICT;

CREATE TABLE "terminalThemeRecords" (
  "id" TEXT NOT NULL PRIMARY KEY,
  "name" TEXT NOT NULL,
  "foregroundHex" TEXT NOT NULL,
  "backgroundHex" TEXT NOT NULL,
  "cursorHex" TEXT NOT NULL,
  "cursorTextHex" TEXT NOT NULL,
  "selectionHex" TEXT NOT NULL,
  "selectionForegroundHex" TEXT,
  "ansiPaletteJSON" TEXT NOT NULL,
  "source" TEXT NOT NULL,
  "provenanceCatalogID" TEXT,
  "provenanceName" TEXT,
  "provenanceSourceName" TEXT,
  "provenanceUpstreamCommit" TEXT,
  "createdAt" TEXT NOT NULL,
  "updatedAt" TEXT NOT NULL
) STRICT;
)SQL";

// The four parameters are filled by position from the arguments of run() in apply().
constexpr std::string_view kAppearanceRow = R"SQL(
INSERT INTO "appAppearanceSettingsRecords" ("id", "appIcon", "colorScheme", "updatedAt") VALUES (?1, ?2, ?3, ?4))SQL";

// The 29 columns, the 29 parameters and the values passed in apply() must keep one order. STRICT
// catches only a mismatch of types: if the values for ?10 and ?11 changed places, both being REAL,
// the repeat delay and the repeat rate would be stored in each other's column without an error.
constexpr std::string_view kTerminalRow = R"SQL(
INSERT INTO "terminalConfigurationRecords" (
  "id", "bellBehavior", "copyOnSelect", "cursorBlink", "cursorShape", "darkThemeReference", "fontFamily",
  "fontSize", "imageStorageLimitBytes", "keyRepeatDelay", "keyRepeatRate", "lightThemeReference",
  "minimumContrast", "optionAsMeta", "fontLigatures", "lineHeight", "fontThicken", "padding", "boldIsBright",
  "generatesPalette", "scrollbackLimit", "scrollToBottomOnInput", "scrollToBottomOnOutput", "selectionClearOnCopy",
  "selectionClearOnTyping", "terminalNotificationsEnabled", "themeReference", "themeMode", "updatedAt")
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23,
        ?24, ?25, ?26, ?27, ?28, ?29))SQL";

// Prepares one statement, binds the arguments to ?1, ?2 and so on in the order given, and runs it
// once. A failure to prepare, bind or run is returned to the caller.
template <class... A>
diagnostics::Result<void> run(DatabaseConnection& c, std::string_view sql, const A&... args) {
  auto s = c.prepare(std::string(sql));
  if (!s) return std::move(s).error();
  diagnostics::Result<void> bound;
  // SQLite numbers parameters from 1. The fold below goes from left to right and binds an argument
  // only while bound still holds success, so the first error is kept and later arguments are
  // passed over.
  int index = 1;
  ((bound ? (void)(bound = bind_value(**s, index++, args)) : (void)0), ...);
  // Must precede the run: a parameter left unbound counts as NULL in SQLite.
  if (!bound) return bound;
  return (*s)->run();
}

// Takes the time from the runtime's clock and cuts it to whole microseconds, so 1.2345678 s
// becomes 1.234567 s.
Date now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(runtime::current_clock().wall_now());
}

// Creates the tables, then writes the appearance row and the terminal row, and returns at the
// first error. It undoes nothing itself; the transaction around the migration is what keeps a
// partial schema from remaining.
diagnostics::Result<void> apply(DatabaseConnection& c) {
  if (auto made = c.execute(kTables); !made) return made;
  // Read once, so both settings rows carry the same updatedAt.
  const Date at = now();
  // The defaults are computed when the migration runs, not stored in the SQL. A change to
  // initial() therefore alters the row of databases migrated afterwards and leaves rows already
  // written as they are.
  const auto appearance = tc::AppAppearanceSettings::initial(std::string(kAppAppearanceSettingsID));
  if (auto ok =
          run(c, kAppearanceRow, appearance.id, appearance.appIcon, rawValue(appearance.colorScheme), at);
      !ok)
    return ok;
  const auto t = tc::TerminalConfiguration::initial(std::string(kTerminalConfigurationID));
  using tc::theme_reference_text;
  // The values follow the column list of kTerminalRow one by one. Enumerations are stored as their
  // raw values and the three theme references as text, while the other settings are bound
  // directly.
  return run(c, kTerminalRow, t.id, rawValue(t.bellBehavior), t.copyOnSelect, t.cursorBlink,
             rawValue(t.cursorShape), theme_reference_text(t.darkThemeReference), t.fontFamily, t.fontSize,
             t.imageStorageLimitBytes, t.keyRepeatDelay, t.keyRepeatRate,
             theme_reference_text(t.lightThemeReference), t.minimumContrast, rawValue(t.optionAsMeta),
             t.fontLigatures, t.lineHeight, t.fontThicken, t.padding, t.boldIsBright, t.generatesPalette,
             t.scrollbackLimit, t.scrollToBottomOnInput, t.scrollToBottomOnOutput, t.selectionClearOnCopy,
             t.selectionClearOnTyping, t.terminalNotificationsEnabled, theme_reference_text(t.themeReference),
             rawValue(t.themeMode), at);
}

}  // namespace

// Only describes the migration: the tables and rows are made when the stored function is called
// with a connection.
Migration v0003() {
  return {3, "appearance, terminal settings and themes, account reset intents", apply};
}

}  // namespace records::migrations
