/*
 * Covers theme equality, validation, the catalog's enumerations and metadata JSON, the ANSI
 * palette JSON and the built-in catalog. Equality and validation tests change copies of a valid
 * sample(), while the JSON tests compare exact text and look at the error code and the key it
 * names. The catalog test ties the parts together: it validates each built-in theme, passes its
 * metadata through JSON and finds it by id.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

#include "terminal_themes/catalog_metadata.hpp"
#include "terminal_themes/terminal_theme.hpp"
#include "terminal_themes/theme_catalog.hpp"
#include "terminal_themes/theme_json.hpp"

namespace {

using namespace terminal_themes;
using Issue = TerminalThemeValidationIssue;

// Gives the first field of that name, or an empty text when the error has none, so a missing field
// shows up as a mismatch.
std::string field(const diagnostics::Error& e, std::string_view name) {
  for (const auto& [k, v] : e.fields())
    if (k == name) return v;
  return {};
}

// A valid theme with selectionForeground left unset. The palette runs from blue to red, so its
// sixteen entries all differ and their order can be tested: entry 1 is 1/15 red and 14/15 blue,
// that is 17/255 and 238/255, or #1100ee.
TerminalTheme sample() {
  TerminalTheme t;
  for (int i = 0; i < 16; ++i) t.ansiPalette.push_back(TerminalColor::rgba(i / 15.0, 0, 1 - i / 15.0));
  t.background = TerminalColor::rgba(0, 0, 0);
  t.cursor = TerminalColor::rgba(1, 0, 0);
  t.cursorText = TerminalColor::rgba(0, 1, 0);
  t.foreground = TerminalColor::rgba(1, 1, 1);
  t.id = "t1";
  t.name = "Sample";
  t.selection = TerminalColor::rgba(0, 0, 1);
  return t;
}

TEST(TerminalThemeEquality, ComparesEveryFieldAndPaletteOrder) {
  const auto a = sample();
  EXPECT_EQ(a, sample());
  auto other_id = a;
  other_id.id = "t2";
  EXPECT_NE(a, other_id);
  auto recoloured = a;
  recoloured.background = TerminalColor::rgba(0.5, 0, 0);
  EXPECT_NE(a, recoloured);
  EXPECT_EQ(recoloured.id, a.id);  // same identity, unequal values
  auto reordered = a;
  // Same colours in another order; a palette compared as a set would still be equal.
  std::reverse(reordered.ansiPalette.begin(), reordered.ansiPalette.end());
  EXPECT_NE(a, reordered);
  auto with_selection_text = a;
  with_selection_text.selectionForeground = TerminalColor::rgba(0, 0, 0);
  EXPECT_NE(a, with_selection_text);
  auto decomposed = a;
  // An e followed by a combining acute accent, against the single character below. They differ in
  // bytes but count as the same name.
  decomposed.name = "Cafe\u0301";
  auto composed = a;
  composed.name = "Caf\u00e9";
  EXPECT_EQ(decomposed, composed);
}

// Each case changes a fresh sample and lists the exact issues expected, order included. The blank
// name holds a space, a tab and an ideographic space, so blankness goes beyond ASCII.
TEST(TerminalThemeValidation, ReportsEachIssueOnceInDeclarationOrder) {
  struct Case {
    const char* name;
    std::function<void(TerminalTheme&)> change;
    std::vector<Issue> issues;
  } cases[] = {
      {"valid", [](TerminalTheme&) {}, {}},
      {"empty name", [](TerminalTheme& t) { t.name.clear(); }, {Issue::EmptyName}},
      {"blank name", [](TerminalTheme& t) { t.name = " \t\u3000"; }, {Issue::EmptyName}},
      {"15 colours", [](TerminalTheme& t) { t.ansiPalette.pop_back(); }, {Issue::InvalidANSIPaletteCount}},
      {"17 colours", [](TerminalTheme& t) { t.ansiPalette.push_back({}); }, {Issue::InvalidANSIPaletteCount}},
      {"NaN cursor",
       [](TerminalTheme& t) { t.cursor.red = std::numeric_limits<double>::quiet_NaN(); },
       {Issue::InvalidColor}},
      {"two bad colours and everything else",
       [](TerminalTheme& t) {
         t.name = "";
         // Shrunk first, so index 1 below is still there to spoil. The palette and the selection
         // text then both hold a bad colour, yet InvalidColor is expected once.
         t.ansiPalette.resize(3);
         t.ansiPalette[1].alpha = 2;
         t.selectionForeground = TerminalColor::rgba(-1, 0, 0);
       },
       {Issue::EmptyName, Issue::InvalidANSIPaletteCount, Issue::InvalidColor}},
  };
  for (const auto& c : cases) {
    auto t = sample();
    c.change(t);
    EXPECT_EQ(validate(t), c.issues) << c.name;
  }
}

TEST(CatalogEnumerations, RawValuesAreTheCaseNamesExactly) {
  EXPECT_EQ(catalogAppearance("dark"), TerminalThemeCatalogAppearance::Dark);
  EXPECT_EQ(catalogAppearance("unknown"), TerminalThemeCatalogAppearance::Unknown);
  // No case folding, no trimming and no fallback to Unknown for a text that names no case.
  for (const char* bad : {"Dark", "DARK", " dark", "", "none"}) EXPECT_FALSE(catalogAppearance(bad)) << bad;
  EXPECT_EQ(catalogContrastGrade("standard"), TerminalThemeCatalogContrastGrade::Standard);
  EXPECT_FALSE(catalogContrastGrade("High"));
  EXPECT_EQ(catalogPrimaryHue("yellow"), TerminalThemeCatalogPrimaryHue::Yellow);
  EXPECT_FALSE(catalogPrimaryHue("grey"));
  EXPECT_EQ(rawValue(TerminalThemeCatalogPrimaryHue::Neutral), "neutral");
  EXPECT_EQ(encoding::all_cases(kCatalogPrimaryHueCases).size(), 9u);
  // Ties the enum's hash to that of its raw text, not of its number.
  EXPECT_EQ(std::hash<TerminalThemeCatalogAppearance>{}(TerminalThemeCatalogAppearance::Light),
            std::hash<std::string_view>{}("light"));
}

TEST(CatalogMetadata, EncodesFourKeysInOrderAndDecodesStrictly) {
  const TerminalThemeCatalogMetadata m{TerminalThemeCatalogAppearance::Dark,
                                       TerminalThemeCatalogContrastGrade::High,
                                       TerminalThemeCatalogPrimaryHue::Blue, "Night \"blue\""};
  const auto text = encode_catalog_metadata(m);
  EXPECT_EQ(
      text,
      R"({"appearance":"dark","contrastGrade":"high","primaryHue":"blue","searchText":"Night \"blue\""})");
  EXPECT_EQ(decode_catalog_metadata(text).value(), m);

  // An additional key is read past and dropped when encoding again.
  auto extra = decode_catalog_metadata(
      R"({"zeta":1,"appearance":"light","contrastGrade":"low","primaryHue":"red","searchText":"a"})");
  ASSERT_TRUE(extra) << extra.error().report();
  EXPECT_EQ(encode_catalog_metadata(*extra),
            R"({"appearance":"light","contrastGrade":"low","primaryHue":"red","searchText":"a"})");

  // An empty key means that the loop checks the error code alone. A repeat inside the unknown key
  // x is still refused: extra keys are read past, but not exempt from the strict reading.
  struct Case {
    const char* json;
    ThemeJsonErrc error;
    const char* key;
  } cases[] = {
      {R"({"appearance":"Dark","contrastGrade":"high","primaryHue":"blue","searchText":""})",
       ThemeJsonErrc::DataCorrupted, "appearance"},
      {R"({"appearance":"dark","contrastGrade":"high","primaryHue":"teal","searchText":""})",
       ThemeJsonErrc::DataCorrupted, "primaryHue"},
      {R"({"appearance":"dark","contrastGrade":"high","primaryHue":"blue"})", ThemeJsonErrc::MissingKey,
       "searchText"},
      {R"({"appearance":null,"contrastGrade":"high","primaryHue":"blue","searchText":""})",
       ThemeJsonErrc::TypeMismatch, "appearance"},
      {R"({"appearance":"dark","contrastGrade":3,"primaryHue":"blue","searchText":""})",
       ThemeJsonErrc::TypeMismatch, "contrastGrade"},
      // The first problem in key order wins.
      {R"({"searchText":1,"primaryHue":"teal"})", ThemeJsonErrc::MissingKey, "appearance"},
      {R"({"appearance":"dark","appearance":"light","contrastGrade":"high","primaryHue":"blue","searchText":""})",
       ThemeJsonErrc::RepeatedKey, "appearance"},
      {R"({"appearance":"dark","contrastGrade":"high","primaryHue":"blue","searchText":"","x":{"k":1,"k":2}})",
       ThemeJsonErrc::RepeatedKey, "k"},
      {R"(["dark"])", ThemeJsonErrc::NotAnObject, ""},
      {R"({"appearance":"dark"} {})", ThemeJsonErrc::InvalidJSON, ""},
      {R"({"appearance":"dark",})", ThemeJsonErrc::InvalidJSON, ""},
      {"", ThemeJsonErrc::InvalidJSON, ""},
  };
  for (const auto& c : cases) {
    auto r = decode_catalog_metadata(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().is(c.error)) << c.json << ": " << r.error().report();
    if (*c.key) {
      EXPECT_EQ(field(r.error(), "key"), c.key) << c.json;
    }
  }
}

TEST(AnsiPaletteJson, WritesHexStringsAndReadsThemBackEntryByEntry) {
  const auto palette = sample().ansiPalette;
  auto json = ansi_palette_json(palette);
  ASSERT_TRUE(json);
  // The 21 characters are the opening bracket, two quoted colours of nine characters each and two
  // commas.
  EXPECT_EQ(json->substr(0, 21), R"(["#0000ff","#1100ee",)");
  auto read = read_ansi_palette_json(*json);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 16u);
  // Compared as texts, because reading gives multiples of 1/255 that need not match the sample's
  // doubles bit for bit.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(hex_text(*(*read)[i]), hex_text(palette[i]));

  // A number, null, a text of wrong length and an object each become an empty slot, so all five
  // positions remain and the call still succeeds.
  auto mixed = read_ansi_palette_json(R"(["#000000", 3, null, "#12", {"a":1}])");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->size(), 5u);
  EXPECT_TRUE((*mixed)[0]);
  EXPECT_FALSE((*mixed)[1] || (*mixed)[2] || (*mixed)[3] || (*mixed)[4]);

  EXPECT_TRUE(read_ansi_palette_json(R"({"0":"#000000"})").error().is(ThemeJsonErrc::NotAnArray));
  // The object alone would become an empty slot, but the repeat in it fails the whole text, since
  // parsing ends before the entries are looked at.
  EXPECT_TRUE(read_ansi_palette_json(R"(["#000000",{"a":1,"a":2}])").error().is(ThemeJsonErrc::RepeatedKey));
  EXPECT_TRUE(read_ansi_palette_json(R"(["#000000")").error().is(ThemeJsonErrc::InvalidJSON));
  auto bad = palette;
  bad[4].green = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(ansi_palette_json(bad));
}

TEST(ThemeCatalog, HoldsValidThemesWithDistinctIdsAndTheDefaultPair) {
  std::set<std::string> ids;
  for (const auto& entry : theme_catalog()) {
    EXPECT_TRUE(validate(entry.theme).empty()) << entry.theme.id;
    EXPECT_TRUE(ids.insert(entry.theme.id).second) << entry.theme.id;
    EXPECT_EQ(decode_catalog_metadata(encode_catalog_metadata(entry.metadata)).value(), entry.metadata);
    // Compares addresses: the lookup must return the catalog's own entry, not an equal one
    // elsewhere.
    EXPECT_EQ(catalog_theme(entry.theme.id), &entry);
  }
  // Both must exist before the lines below dereference them.
  ASSERT_TRUE(catalog_theme(kDefaultLightCatalogThemeID));
  ASSERT_TRUE(catalog_theme(kDefaultDarkCatalogThemeID));
  EXPECT_EQ(catalog_theme(kDefaultLightCatalogThemeID)->metadata.appearance,
            TerminalThemeCatalogAppearance::Light);
  EXPECT_EQ(catalog_theme(kDefaultDarkCatalogThemeID)->metadata.appearance,
            TerminalThemeCatalogAppearance::Dark);
  // The id "harbor-dark" exists, so this shows that case matters.
  EXPECT_EQ(catalog_theme("Harbor-Dark"), nullptr);
  EXPECT_EQ(catalog_theme(""), nullptr);
}

}  // namespace
