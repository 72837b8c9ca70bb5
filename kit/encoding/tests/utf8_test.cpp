/*
 * Runs one table of byte sequences through the decoder, the validator and the encoder, so that
 * accepted rows must round-trip and rejected rows must fail both decoding and validation. A
 * separate test walks a mixed string by adding each decoded length to the offset, and the empty
 * string is checked on its own.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "encoding/utf8.hpp"

namespace {

struct Case {
  const char* name;
  std::string text;
  std::optional<char32_t> cp;  // nothing: the first sequence is rejected
};

// Rows sit on both sides of each length boundary and around the surrogate gap d800 to dfff. For
// example, e2 82 ac carries the bits 2, 02 and 2c, giving 0x2000 + 0x80 + 0x2c = 0x20ac. The nul
// row builds its string by count, because converting the literal "\0" would stop at the terminator
// and give an empty text.
const Case kCases[] = {
    {"ascii", "A", U'A'},
    {"nul", std::string(1, '\0'), U'\0'},
    {"last one byte", "\x7f", 0x7f},
    {"first two byte", "\xc2\x80", 0x80},
    {"two byte", "\xc3\xa9", 0xe9},
    {"last two byte", "\xdf\xbf", 0x7ff},
    {"first three byte", "\xe0\xa0\x80", 0x800},
    {"three byte", "\xe2\x82\xac", 0x20ac},
    {"before surrogates", "\xed\x9f\xbf", 0xd7ff},
    {"after surrogates", "\xee\x80\x80", 0xe000},
    {"last three byte", "\xef\xbf\xbf", 0xffff},
    {"first four byte", "\xf0\x90\x80\x80", 0x10000},
    {"four byte", "\xf0\x9f\x98\x80", 0x1f600},
    {"last code point", "\xf4\x8f\xbf\xbf", 0x10ffff},
    {"overlong two byte c0", "\xc0\x80", std::nullopt},
    {"overlong two byte c1", "\xc1\xbf", std::nullopt},
    {"overlong three byte", "\xe0\x9f\xbf", std::nullopt},
    {"overlong four byte", "\xf0\x8f\xbf\xbf", std::nullopt},
    {"first surrogate", "\xed\xa0\x80", std::nullopt},
    {"last surrogate", "\xed\xbf\xbf", std::nullopt},
    {"above the last code point", "\xf4\x90\x80\x80", std::nullopt},
    {"lead f5", "\xf5\x80\x80\x80", std::nullopt},
    {"lead f8", "\xf8\x88\x80\x80\x80", std::nullopt},
    {"lead ff", "\xff", std::nullopt},
    {"stray continuation", "\x80", std::nullopt},
    {"truncated two byte", "\xc3", std::nullopt},
    {"truncated three byte", "\xe2\x82", std::nullopt},
    {"truncated four byte", "\xf0\x9f\x98", std::nullopt},
    {"bad second byte", "\xc3\x41", std::nullopt},
    {"bad third byte", "\xe2\x82\x41", std::nullopt},
    {"bad fourth byte", "\xf0\x9f\x98\xc3\xa9", std::nullopt},
};

TEST(Utf8, DecodesOneSequenceAtTheStart) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = encoding::decode_utf8_next(c.text, 0);
    // Stops the test on a mismatch, so inside the branch below c.cp is known to hold a value and
    // can be dereferenced.
    ASSERT_EQ(got.has_value(), c.cp.has_value());
    if (got) {
      EXPECT_EQ(got->cp, *c.cp);
      EXPECT_EQ(got->len, c.text.size());
    }
    EXPECT_EQ(encoding::is_valid_utf8(c.text), c.cp.has_value());
    // The same sequence after valid text, and before more valid text.
    EXPECT_EQ(encoding::is_valid_utf8("ab" + c.text + "\xc3\xa9"), c.cp.has_value());
  }
}

TEST(Utf8, DecodesFromAnOffset) {
  const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  // Each offset is the sum of the lengths before it: 1, 2 and 3 bytes give 1, 3 and 6, and the
  // last 4 bytes end at 10, the size of the string.
  const std::pair<std::size_t, char32_t> want[] = {{0, U'a'}, {1, 0xe9}, {3, 0x20ac}, {6, 0x1f600}};
  std::size_t i = 0;
  for (const auto& [at, cp] : want) {
    ASSERT_EQ(i, at);
    const auto got = encoding::decode_utf8_next(s, i);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->cp, cp);
    i += got->len;
  }
  EXPECT_EQ(i, s.size());
  EXPECT_FALSE(encoding::decode_utf8_next(s, s.size()).has_value());
  EXPECT_FALSE(encoding::decode_utf8_next(s, 2).has_value());  // inside a sequence
}

TEST(Utf8, EmptyTextIsValid) {
  EXPECT_TRUE(encoding::is_valid_utf8(""));
}

}  // namespace

TEST(Utf8, EncodesEveryValidCaseBackToItsBytes) {
  for (const auto& c : kCases) {
    // Rejected rows have no code point to encode.
    if (!c.cp) continue;
    std::string out;
    encoding::append_utf8(out, *c.cp);
    EXPECT_EQ(out, c.text);
  }
}
