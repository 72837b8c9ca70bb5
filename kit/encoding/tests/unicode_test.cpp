/*
 * Checks that composed and decomposed text compare equal, that undecodable bytes become U+FFFD,
 * and that blankness covers Unicode white space but not U+200B.
 */
#include "encoding/unicode.hpp"

#include <gtest/gtest.h>

namespace {

TEST(UnicodeText, EqualityIsCanonicalAndInvalidBytesAreReplaced) {
  EXPECT_TRUE(encoding::text_equal("caf\u00e9", "cafe\u0301"));
  EXPECT_FALSE(encoding::text_equal("cafe", "caf\u00e9"));
  EXPECT_TRUE(encoding::optional_text_equal(std::nullopt, std::nullopt));
  EXPECT_FALSE(encoding::optional_text_equal(std::string(), std::nullopt));
  // The literal is split because a hex escape would absorb the following b. The truncated e2 82
  // yields two replacements, one per byte.
  EXPECT_EQ(encoding::replace_invalid_utf8("a\xff"
                                           "b\xe2\x82"),
            "a\uFFFDb\uFFFD\uFFFD");
  EXPECT_EQ(encoding::nfc("cafe\u0301"), "caf\u00e9");
}

TEST(UnicodeText, BlankMeansOnlyWhiteSpace) {
  struct Case {
    std::string text;
    bool blank;
  } cases[] = {
      {"", true},     {" \t\r\n", true}, {"\u00a0\u2003\u3000", true}, {"\u200b", false},
      {" x ", false}, {"\xff", false},   {"\u0085\u2028", true},       {"\u180e", false},
  };
  for (const auto& c : cases) EXPECT_EQ(encoding::is_blank(c.text), c.blank) << c.text;
}

}  // namespace
