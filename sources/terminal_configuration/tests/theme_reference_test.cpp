/*
 * Checks theme references from three sides: a table of texts that must parse or be refused, random
 * identifiers printed and parsed back, and comparison with hashing. The table fixes exact
 * outcomes, while the random test looks for identifiers that printing and parsing treat
 * differently.
 */
#include "terminal_configuration/theme_reference.hpp"

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

#include "encoding/unicode.hpp"
#include "encoding/utf8.hpp"

namespace {

using namespace terminal_configuration;
using Ref = TerminalThemeReference;
using Err = TerminalThemeReferenceParseError;
using Slot = TerminalThemeReferenceSlot;
using Issue = TerminalThemeReferenceIssue;

// Blanks at either end of the whole text are judged before the prefix and payload, so " catalog:"
// is refused for its whitespace and not for its missing payload. Only the first colon splits:
// "user:a:b" gives the identifier "a:b".
TEST(ThemeReferenceText, ParsesThePrefixesAndRefusesInOrder) {
  struct Case {
    std::string text;
    std::optional<Ref> ref;
    // Read only in rows whose ref is empty; rows that parse leave the default unused.
    Err::Case error = Err::Case::Empty;
  } cases[] = {
      {"catalog:harbor-dark", Ref::catalog("harbor-dark")},
      {"user:3f2a", Ref::user("3f2a")},
      {"user:a:b", Ref::user("a:b")},
      {"catalog:user:x", Ref::catalog("user:x")},
      {"user: x", Ref::user(" x")},
      {"", std::nullopt, Err::Case::Empty},
      {" x", std::nullopt, Err::Case::LeadingOrTrailingWhitespace},
      {"x\n", std::nullopt, Err::Case::LeadingOrTrailingWhitespace},
      {"catalog:x ", std::nullopt, Err::Case::LeadingOrTrailingWhitespace},
      {"user:x\u00a0", std::nullopt, Err::Case::LeadingOrTrailingWhitespace},
      {"\u3000catalog:x", std::nullopt, Err::Case::LeadingOrTrailingWhitespace},
      {" ", std::nullopt, Err::Case::LeadingOrTrailingWhitespace},
      {"user:x\u200b", Ref::user("x\u200b")},  // zero width space is no White_Space
      {"theme:x", std::nullopt, Err::Case::UnknownPrefix},
      {"Catalog:x", std::nullopt, Err::Case::UnknownPrefix},
      {"catalog", std::nullopt, Err::Case::UnknownPrefix},
      {"catalog:", std::nullopt, Err::Case::MissingPayload},
      {"user:", std::nullopt, Err::Case::MissingPayload},
      {" catalog:", std::nullopt, Err::Case::LeadingOrTrailingWhitespace},
  };
  for (const auto& c : cases) {
    auto r = parse_theme_reference(c.text);
    if (c.ref) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.ref) << c.text;
      EXPECT_EQ(theme_reference_text(*r), c.text);
    } else {
      ASSERT_FALSE(r) << c.text;
      // The error must carry the input untrimmed, blanks included.
      EXPECT_EQ(r.error(), (Err{c.error, c.text})) << c.text;
    }
  }
}

TEST(ThemeReferenceText, PrintThenParseGivesTheReferenceBack) {
  // The fixed seed and plain remainders, in place of a library distribution, make each run draw
  // the same identifiers.
  std::mt19937 random(19);
  const char32_t alphabet[] = {U'a',      U'Z',      U'0',          U':',  U'-', U' ',
                               U'\u00e9', U'\u3000', U'\U0001F600', U'\t', U'/'};
  int round_trips = 0;
  for (int n = 0; n < 500; ++n) {
    // One to twelve code points, so front() and back() below exist and the payload is not empty.
    std::vector<char32_t> points(1 + random() % 12);
    for (auto& p : points) p = alphabet[random() % std::size(alphabet)];
    std::string id;
    for (auto p : points) encoding::append_utf8(id, p);
    const Ref ref = random() % 2 ? Ref::catalog(id) : Ref::user(id);
    auto back = parse_theme_reference(theme_reference_text(ref));
    if (encoding::is_white_space(points.front()) || encoding::is_white_space(points.back())) {
      // Only a trailing blank can show: the prefix stands before a leading one.
      if (!back) {
        EXPECT_EQ(back.error().kind, Err::Case::LeadingOrTrailingWhitespace) << id;
      }
      // With the identifier " a" the text is "user: a", which parses; with "a " it is "user:a ",
      // which does not.
      EXPECT_EQ(!back, encoding::is_white_space(points.back())) << id;
      continue;
    }
    ASSERT_TRUE(back) << id;
    EXPECT_EQ(*back, ref);
    ++round_trips;
  }
  // Three of the eleven characters are blanks, so somewhat over half of the 500 identifiers should
  // get here. The floor stops the test from passing when nearly all took the branch above.
  EXPECT_GT(round_trips, 100);
}

TEST(ThemeReferenceEquality, KindAndIdentifierCountAndHashAlike) {
  EXPECT_NE(Ref::catalog("x"), Ref::user("x"));
  EXPECT_EQ(Ref::catalog("x"), Ref::catalog("x"));
  EXPECT_EQ(std::hash<Ref>{}(Ref::catalog("x")), std::hash<Ref>{}(Ref::catalog("x")));
  // One spelling uses a single code point for the accented letter, the other a letter plus
  // combining accent. As they compare equal, their hashes must agree too, or an unordered_set
  // could hold both.
  EXPECT_EQ(Ref::user("caf\u00e9"), Ref::user("cafe\u0301"));
  EXPECT_EQ(std::hash<Ref>{}(Ref::user("caf\u00e9")), std::hash<Ref>{}(Ref::user("cafe\u0301")));
  std::unordered_set<Ref> set{Ref::catalog("x"), Ref::user("x"), Ref::catalog("x")};
  EXPECT_EQ(set.size(), 2u);

  EXPECT_NE(Issue::missingUser(Slot::Light, "x"), Issue::missingUser(Slot::Dark, "x"));
  EXPECT_NE(Issue::missingUser(Slot::Light, "x"), Issue::missingCatalog(Slot::Light, "x"));
  EXPECT_EQ(Issue::malformed(Slot::Single, " x"), Issue::malformed(Slot::Single, " x"));
}

}  // namespace
