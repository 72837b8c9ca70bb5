#include "encoding/fnv.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

using encoding::Fnv1a;

TEST(Fnv1a, PublishedVectorsAndTheFeedsAgree) {
  // The published FNV-1a 64-bit values.
  EXPECT_EQ(Fnv1a().value(), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Fnv1a().text("a").value(), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(Fnv1a().text("foobar").value(), 0x85944171f73967e8ULL);
  static_assert(Fnv1a().text("a").value() == 0xaf63dc4c8601ec8cULL, "usable in constant expressions");

  // Text, bytes and single bytes are one stream; a word is its eight bytes, least significant first.
  const std::array<std::uint8_t, 6> foobar{'f', 'o', 'o', 'b', 'a', 'r'};
  EXPECT_EQ(Fnv1a().bytes(foobar).value(), Fnv1a().text("foobar").value());
  EXPECT_EQ(Fnv1a().text("foo").byte('b').text("ar").value(), Fnv1a().text("foobar").value());
  const std::array<std::uint8_t, 8> le{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(Fnv1a().word(0x0102030405060708ULL).value(), Fnv1a().bytes(le).value());
  EXPECT_NE(Fnv1a().word(1).value(), Fnv1a().word(1ULL << 56).value());
}

}  // namespace
