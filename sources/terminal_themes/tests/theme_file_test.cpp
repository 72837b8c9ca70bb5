/*
 * Checks theme text in three stages: parsing into entries with line numbers, converting the
 * entries into a theme, and writing a theme back out. Parsing refuses malformed lines and
 * oversized input, while conversion judges what the values mean, so a text can pass the first and
 * fail the second. Most conversion and writing tests go through one helper that does both steps.
 * The line numbers expected in errors depend on the palette builder giving one line per index.
 */
#include <gtest/gtest.h>

#include "terminal_themes/emulator_config.hpp"
#include "terminal_themes/emulator_theme_config.hpp"

namespace {

using namespace terminal_themes;
using Error = EmulatorConfigError;
using namespace std::string_literals;

// Lower case with a leading #, as hex_text writes them, so the tests can compare these strings
// with its output directly.
const char* const kPalette[16] = {"#262e38", "#e06c6c", "#8cc97a", "#e5c07b", "#6fa8ff", "#c49bf0",
                                  "#5fc6c9", "#c8d0da", "#4b5665", "#ff8a8a", "#a6e096", "#f2d596",
                                  "#93bfff", "#dab8ff", "#86e0e2", "#f2f5f8"};

std::string palette_lines(int skip = -1) {
  std::string out;
  for (int i = 0; i < 16; ++i)
    if (i != skip) out += "palette = " + std::to_string(i) + "=" + kPalette[i] + "\n";
  return out;
}

// A file with every feature the reader knows: comments, blanks, quotes, odd
// spacing, a repeated key (the last wins), unknown keys and ignored indices.
std::string full_file() {
  // Gives 26 entries: sixteen from the palette and ten after it. The last entry repeats the colour
  // kPalette already has at index 0, so a comparison with that table still holds although the last
  // entry wins.
  return "# Harbor Dark, from a test\n"
         "\n"
         "   # an indented comment\n" +
         palette_lines() +
         "background = #000000\n"
         "background=\"#1b2129\"\n"
         "foreground   =   D5DDE6\n"
         "cursor-color = \"7fb4ff\"\n"
         "cursor-text = #1b2129\n"
         "selection-background = #34455c\n"
         "selection-foreground = #ffffff\n"
         "font-family = \"Iosevka Term\"\n"
         "palette = 200=#not-a-colour\n"
         "palette = 0=#262e38\n";
}

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TerminalTheme convert(const std::string& text, std::string name = "Harbor") {
  auto config = EmulatorConfig::parse(text);
  // The text must both parse and convert. The ASSERT macros need a function returning void, so
  // EXPECT is used in this one.
  EXPECT_TRUE(config) << "line " << config.error().line.value_or(0);
  auto theme = EmulatorThemeConfig::theme(*config, "id-1", std::move(name));
  EXPECT_TRUE(theme);
  return *theme;
}

TEST(ThemeFileReading, KeepsEntriesWithTheirLinesAndSkipsCommentsAndBlanks) {
  auto config =
      EmulatorConfig::parse("# c\n\nbackground = \"#000000\"\r\n  key=a=b  \nempty =\nq = \"\"\"\n");
  ASSERT_TRUE(config);
  const std::vector<EmulatorConfig::Entry> expected = {
      {"background", 3, "#000000"}, {"key", 4, "a=b"}, {"empty", 5, ""}, {"q", 6, "\""}};
  EXPECT_EQ(config->entries, expected);

  // A byte-order mark and CRLF line ends change nothing.
  auto plain = EmulatorConfig::parse(full_file());
  auto dos = EmulatorConfig::parse("\xef\xbb\xbf" + crlf(full_file()));
  ASSERT_TRUE(plain && dos);
  // Entries compare with their line numbers, so this also shows that CRLF counts as one line end.
  EXPECT_EQ(*plain, *dos);
  EXPECT_EQ(plain->entries.size(), 26u);

  // Order and line numbers are part of equality.
  EmulatorConfig a{{{"x", 1, "1"}, {"y", 2, "2"}}};
  EmulatorConfig b{{{"y", 2, "2"}, {"x", 1, "1"}}};
  EXPECT_NE(a, b);
  EXPECT_NE((EmulatorConfig::Entry{"x", 1, "1"}), (EmulatorConfig::Entry{"x", 2, "1"}));
  EXPECT_NE(Error::invalidColor("background", 3, "x"), Error::invalidColor("background", std::nullopt, "x"));
}

TEST(ThemeFileReading, LineErrorsCarryTheirLine) {
  // In the cases below, the s suffix keeps the zero byte, where a plain literal would end. The
  // byte e9 is not valid UTF-8 there, so even a comment is refused, and the error shows U+FFFD
  // instead.
  struct Case {
    std::string text;
    Error error;
  } cases[] = {
      {"a = 1\nno equals sign\n", Error::invalidLine(2, "no equals sign")},
      {"a = 1\n = 2\n", Error::emptyKey(2)},
      {"a = 1\r\nb = \x00\r\n"s, Error::invalidLine(2, "b = \x00"s)},
      {"# caf\xe9\n", Error::invalidLine(1, "# caf\xef\xbf\xbd")},
  };
  for (const auto& c : cases) {
    auto r = EmulatorConfig::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // Quotes are stripped from values only: a key of two quotes is a key.
  auto quoted_key = EmulatorConfig::parse("\"\" = 2\n");
  ASSERT_TRUE(quoted_key);
  EXPECT_EQ(quoted_key->entries[0].key, "\"\"");
}

TEST(ThemeFileReading, LimitsHoldAtTheBoundary) {
  // The key, equals sign and two spaces take 4 bytes, so this line is exactly at the limit; its
  // CRLF is not counted.
  const std::string longest = "k = " + std::string(kThemeFileMaxLineBytes - 4, 'v');
  ASSERT_EQ(longest.size(), kThemeFileMaxLineBytes);
  EXPECT_TRUE(EmulatorConfig::parse("a = 1\n" + longest + "\r\n"));
  // One byte more is refused, and the error's text is cut to the limit.
  auto too_long = EmulatorConfig::parse("a = 1\n" + longest + "v\n");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, Error::Case::InvalidLine);
  EXPECT_EQ(too_long.error().line, 2);
  EXPECT_EQ(too_long.error().text.size(), kThemeFileMaxLineBytes);

  std::string entries;
  for (std::size_t i = 0; i < kThemeFileMaxEntries; ++i) entries += "k=v\n";
  auto most = EmulatorConfig::parse(entries + "# comments do not count\n");
  ASSERT_TRUE(most);
  EXPECT_EQ(most->entries.size(), kThemeFileMaxEntries);
  auto one_more = EmulatorConfig::parse(entries + "# c\nk=v\n");
  ASSERT_FALSE(one_more);
  // The entries fill the lines up to the limit and the comment takes the next, which puts the
  // surplus entry on limit + 2.
  EXPECT_EQ(one_more.error(), Error::invalidLine(static_cast<std::int64_t>(kThemeFileMaxEntries) + 2, "k=v"));

  // 1 MiB of comment lines of 1024 bytes each (1023 and LF); the last byte may
  // be the file's last, one more is refused on the line that holds it.
  std::string big;
  const std::string comment = "#" + std::string(1022, 'c') + "\n";
  while (big.size() < kThemeFileMaxBytes) big += comment;
  ASSERT_EQ(big.size(), kThemeFileMaxBytes);
  EXPECT_TRUE(EmulatorConfig::parse(big));
  auto over = EmulatorConfig::parse(big + "k");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), Error::invalidLine(1025, "k"));
  std::string with_bom = "\xef\xbb\xbf#" + big.substr(4);
  EXPECT_TRUE(EmulatorConfig::parse(with_bom));
  auto over_with_bom = EmulatorConfig::parse("\xef\xbb\xbf" + big);
  ASSERT_FALSE(over_with_bom);
  EXPECT_EQ(over_with_bom.error().line, 1024);
}

TEST(ThemeFileConversion, ReadsKeysDefaultsAndTheLastOfRepeats) {
  const auto theme = convert(full_file());
  EXPECT_EQ(theme.id, "id-1");
  EXPECT_EQ(theme.name, "Harbor");
  EXPECT_EQ(hex_text(theme.background), "#1b2129");
  EXPECT_EQ(hex_text(theme.foreground), "#d5dde6");
  EXPECT_EQ(hex_text(theme.cursor), "#7fb4ff");
  EXPECT_EQ(hex_text(theme.cursorText), "#1b2129");
  EXPECT_EQ(hex_text(theme.selection), "#34455c");
  ASSERT_TRUE(theme.selectionForeground);
  ASSERT_EQ(theme.ansiPalette.size(), 16u);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(hex_text(theme.ansiPalette[static_cast<std::size_t>(i)]), kPalette[i]);
  EXPECT_TRUE(validate(theme).empty());

  // The cursor and selection fall back to the foreground and the cursor text to the background,
  // but an absent selection foreground stays unset.
  const auto minimal = convert(palette_lines() + "background = #101010\nforeground = #e0e0e0\n");
  EXPECT_EQ(minimal.cursor, minimal.foreground);
  EXPECT_EQ(minimal.cursorText, minimal.background);
  EXPECT_EQ(minimal.selection, minimal.foreground);
  EXPECT_FALSE(minimal.selectionForeground);
}

TEST(ThemeFileConversion, ValueErrorsNameTheirKeyLineAndValue) {
  const std::string colours =
      "background = #101010\nforeground = #e0e0e0\n";  // lines 17 and 18 after the palette
  struct Case {
    const char* name;
    std::string text;
    Error error;
  } cases[] = {
      {"no background", palette_lines() + "foreground = #e0e0e0\n",
       Error::invalidColor("background", std::nullopt, "")},
      {"no foreground", palette_lines() + "background = #e0e0e0\n",
       Error::invalidColor("foreground", std::nullopt, "")},
      {"no colour 7", palette_lines(7) + colours, Error::invalidPalette(std::nullopt, "7")},
      {"bad background", palette_lines() + "background = #10101\nforeground = #e0e0e0\n",
       Error::invalidColor("background", 17, "#10101")},
      {"bad cursor", palette_lines() + colours + "cursor-color = red\n",
       Error::invalidColor("cursor-color", 19, "red")},
      {"signed index", "palette = +3=#000000\n" + palette_lines(), Error::invalidPalette(1, "+3=#000000")},
      {"negative index", "palette = -1=#000000\n", Error::invalidPalette(1, "-1=#000000")},
      {"index 256", "palette = 256=#000000\n", Error::invalidPalette(1, "256=#000000")},
      {"overflowing index", "palette = 18446744073709551617=#000000\n",
       Error::invalidPalette(1, "18446744073709551617=#000000")},
      {"no index", "palette = #000000\n", Error::invalidPalette(1, "#000000")},
      {"empty index", "palette = =#000000\n", Error::invalidPalette(1, "=#000000")},
      {"bad palette colour", palette_lines() + colours + "palette = 3=#12345\n",
       Error::invalidPalette(19, "3=#12345")},
      {"first bad entry in file order",
       palette_lines() + "cursor-text = x\nbackground = y\nforeground = #000000\n",
       Error::invalidColor("cursor-text", 17, "x")},
  };
  for (const auto& c : cases) {
    auto config = EmulatorConfig::parse(c.text);
    ASSERT_TRUE(config) << c.name;
    auto theme = EmulatorThemeConfig::theme(*config, "id", "name");
    ASSERT_FALSE(theme) << c.name;
    EXPECT_EQ(theme.error(), c.error) << c.name;
  }
  // A bad value overridden later, a bad colour at an ignored index and
  // zero-padded indices are fine.
  EXPECT_TRUE(EmulatorThemeConfig::theme(
      *EmulatorConfig::parse("background = bad\npalette = 3=bad\npalette = 255=bad\npalette = 003=#000000\n" +
                             palette_lines() + colours),
      "id", "n"));
}

TEST(ThemeFileWriting, RoundTripsToAnEqualThemeAndTheSameBytes) {
  for (const std::string& file : {full_file(), "\xef\xbb\xbf" + crlf(full_file()),
                                  palette_lines() + "background = #101010\nforeground = #e0e0e0\n"}) {
    // The id and name come from convert both times, so equality depends on the colours written.
    // The third file also shows that an unset selection foreground stays unset.
    const auto first = convert(file);
    const auto text = EmulatorThemeConfig::text(first);
    ASSERT_TRUE(text);
    const auto second = convert(*text);
    EXPECT_EQ(second, first);
    EXPECT_EQ(EmulatorThemeConfig::text(second), text);
  }
  const auto written = *EmulatorThemeConfig::text(convert(full_file()));
  EXPECT_EQ(written.substr(0, 9), "# Harbor\n");
  EXPECT_NE(written.find("\nselection-foreground = #ffffff\n"), std::string::npos);
}

TEST(ThemeFileWriting, KeepsTheNameToOneCommentLineAndDropsAlpha) {
  // The control characters and U+2028 are removed with no space in their place. A line break left
  // in would move the rest of the name out of the comment and into a line to be parsed.
  auto theme = convert(full_file(), "Two\nlines\r\tand\u2028more\x7f\u0085!");
  theme.background.alpha = 0.5;
  auto text = EmulatorThemeConfig::text(theme);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, text->find('\n') + 1), "# Twolinesandmore!\n");
  EXPECT_NE(text->find("background = #1b2129\n"), std::string::npos);

  // With nothing visible left in the name there is no comment line, and the text starts with the
  // palette.
  for (const char* nameless : {"", "\n\r", "  "}) {
    auto t = convert(full_file(), nameless);
    EXPECT_EQ(EmulatorThemeConfig::text(t)->substr(0, 10), "palette = ") << nameless;
  }
  // Fifteen colours leave an index without a value, which conversion would refuse, so no text is
  // written.
  theme.ansiPalette.pop_back();
  EXPECT_FALSE(EmulatorThemeConfig::text(theme));
}

}  // namespace
