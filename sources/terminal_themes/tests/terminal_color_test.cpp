/*
 * Exercises parse_hex, hex_text, is_writable and colour equality. Tables pair inputs with exact
 * results, and a loop checks that written text survives a round trip. That loop compares texts,
 * since writing rounds components to 255ths.
 */
#include "terminal_themes/terminal_color.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using terminal_themes::hex_text;
using terminal_themes::parse_hex;
using terminal_themes::TerminalColor;
using terminal_themes::TerminalColorHexError;

// The refusals fail at different points. "##ffffff" loses one '#' and has seven characters left, a
// wrong length. "0x123456" and " #ffffff" have eight and get as far as the digit check, as does
// the full-width digit, whose three bytes plus "23456" make eight.
TEST(HexText, ReadsSixOrEightDigitsWithOrWithoutHashInEitherCase) {
  struct Case {
    const char* text;
    std::optional<TerminalColor> color;
  } cases[] = {
      {"#1d1f21", TerminalColor::rgba(0x1d / 255.0, 0x1f / 255.0, 0x21 / 255.0)},
      {"1d1f21", TerminalColor::rgba(0x1d / 255.0, 0x1f / 255.0, 0x21 / 255.0)},
      {"#ABCDEF", TerminalColor::rgba(0xab / 255.0, 0xcd / 255.0, 0xef / 255.0)},
      {"#aBcDeF", TerminalColor::rgba(0xab / 255.0, 0xcd / 255.0, 0xef / 255.0)},
      {"#00000080", TerminalColor::rgba(0, 0, 0, 0x80 / 255.0)},
      {"ffffffff", TerminalColor::rgba(1, 1, 1, 1)},
      {"#fff", std::nullopt},
      {"#fffff", std::nullopt},
      {"#fffffff", std::nullopt},
      {"#fffffffff", std::nullopt},
      {"#gggggg", std::nullopt},
      {" #ffffff", std::nullopt},
      {"#ffffff ", std::nullopt},
      {"#ff ffff", std::nullopt},
      {"##ffffff", std::nullopt},
      {"", std::nullopt},
      {"#", std::nullopt},
      {"0x123456", std::nullopt},
      {"#\xef\xbc\x91"
       "23456",
       std::nullopt},  // a full-width digit
  };
  for (const auto& c : cases) {
    auto r = parse_hex(c.text);
    if (c.color) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.color) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), TerminalColorHexError::invalidHex(c.text));
    }
  }
  // Shows that the error's text counts in ==, without which the check above would prove little.
  EXPECT_FALSE(TerminalColorHexError::invalidHex("a") == TerminalColorHexError::invalidHex("b"));
}

// 0.5, 0.25 and 0.75 give 127.5, 63.75 and 191.25, rounded to 128, 64 and 191, which is #8040bf.
// 0.997 gives 254.235, so fe. Negative zero passes the v >= 0 test and writes as 00.
TEST(HexText, WritesLowerCaseAndAlphaOnlyWhenItIsNotOpaque) {
  struct Case {
    TerminalColor color;
    const char* text;
  } cases[] = {
      {TerminalColor::rgba(0x1d / 255.0, 0x1f / 255.0, 0x21 / 255.0), "#1d1f21"},
      {TerminalColor::rgba(1, 1, 1, 0.999), "#ffffff"},    // alpha rounds to ff
      {TerminalColor::rgba(1, 1, 1, 0.997), "#fffffffe"},  // ... and here to fe
      {TerminalColor::rgba(0, 0, 0, 0), "#00000000"},
      {TerminalColor::rgba(0.5, 0.25, 0.75), "#8040bf"},
      {TerminalColor::rgba(-0.0, 0, 0), "#000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_text(c.color), c.text);
}

TEST(HexText, ComponentsThatAreNotFiniteOrOutsideZeroToOneAreNotWritten) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each bad value goes into each component alone, so no other one can cause the refusal.
  for (double bad : {nan, inf, -inf, -0.1, 1.1}) {
    EXPECT_FALSE(hex_text(TerminalColor::rgba(bad, 0, 0))) << bad;
    EXPECT_FALSE(hex_text(TerminalColor::rgba(0, bad, 0))) << bad;
    EXPECT_FALSE(hex_text(TerminalColor::rgba(0, 0, bad))) << bad;
    EXPECT_FALSE(hex_text(TerminalColor::rgba(0, 0, 0, bad))) << bad;
    EXPECT_FALSE(terminal_themes::is_writable(TerminalColor::rgba(0, 0, 0, bad)));
  }
}

TEST(HexText, EveryWrittenTextReadsBackAndWritesAgainUnchanged) {
  // Steps of 3 from 0 reach 255 exactly, so both ends are covered.
  for (int v = 0; v < 256; v += 3) {
    for (double alpha : {1.0, 0.0, v / 255.0, 0.4999}) {
      const auto color = TerminalColor::rgba(v / 255.0, (255 - v) / 255.0, (v * 7 % 256) / 255.0, alpha);
      const auto text = hex_text(color);
      ASSERT_TRUE(text);
      auto read = parse_hex(*text);
      ASSERT_TRUE(read) << *text;
      // The colours themselves can differ: alpha 0.4999 is written as 7f and reads back as
      // 127/255.
      EXPECT_EQ(hex_text(*read), text);
    }
  }
  // Values between steps are rounded to the nearest step.
  EXPECT_EQ(hex_text(TerminalColor::rgba(0.3, 0.3, 0.3)), "#4d4d4d");
}

TEST(TerminalColorEquality, IsExactComponentByComponent) {
  const auto a = TerminalColor::rgba(0.1, 0.2, 0.3, 1);
  EXPECT_EQ(a, TerminalColor::rgba(0.1, 0.2, 0.3, 1));
  EXPECT_NE(a, TerminalColor::rgba(0.1, 0.2, 0.3, 0.5));
  // nextafter gives the closest double above 0.1, so this rules out a tolerance.
  EXPECT_NE(a, TerminalColor::rgba(std::nextafter(0.1, 1.0), 0.2, 0.3, 1));
  const auto n = TerminalColor::rgba(std::numeric_limits<double>::quiet_NaN(), 0, 0);
  // NaN is unequal to itself, and the colour inherits that.
  EXPECT_FALSE(n == n);
  // Fields are declared alphabetically: alpha, blue, green, red.
  const TerminalColor ordered{0.4, 0.3, 0.2, 0.1};
  EXPECT_EQ(ordered, TerminalColor::rgba(0.1, 0.2, 0.3, 0.4));
}

}  // namespace
