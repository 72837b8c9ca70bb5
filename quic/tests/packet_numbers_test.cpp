#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../src/packet_numbers.hpp"

namespace quic::detail {
namespace {

TEST(PacketNumbers, ATruncatedNumberIsTheOneClosestToTheNextExpected) {
  struct Case {
    std::int64_t largest;
    std::uint64_t truncated;
    std::size_t length;
    std::int64_t full;
  };
  const Case cases[] = {
      {0xa82f30ea, 0x9b32, 2, 0xa82f9b32},  // the worked example of the transport's standard
      {-1, 0, 1, 0},                         // the first packet
      {-1, 5, 1, 5},
      {0xff, 0x00, 1, 0x100},  // wraps forwards
      {0x100, 0xff, 1, 0xff},  // a late one, just below
      {0x17f, 0x00, 1, 0x200},
      {0x180, 0x01, 1, 0x201},
      {0x1234, 0x34, 1, 0x1234},  // a copy of the largest
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PacketNumbers::decode(c.largest, c.truncated, c.length), c.full) << c.largest << " " << c.truncated;
  }
}

// A short header: form bit clear, the number's length in the low two bits, then the
// destination connection id and the number.
std::vector<std::uint8_t> short_header(std::uint32_t number, std::size_t length) {
  std::vector<std::uint8_t> h{static_cast<std::uint8_t>(0x40 | (length - 1)), 1, 2, 3, 4, 5, 6, 7, 8};
  for (std::size_t i = length; i-- > 0;) h.push_back(static_cast<std::uint8_t>(number >> (8 * i)));
  return h;
}

TEST(PacketNumbers, OnlyAPacketAboveEveryEarlierOneIsTheNewest) {
  PacketNumbers numbers;
  auto read = [&](const std::vector<std::vector<std::uint8_t>>& decrypted) {
    PacketNumbers::Reading reading(numbers);
    for (const auto& ad : decrypted) PacketNumbers::on_decrypted(ad);
    return reading.newest();
  };
  EXPECT_TRUE(read({short_header(0, 1)}));
  EXPECT_TRUE(read({short_header(1, 2)}));
  EXPECT_FALSE(read({short_header(1, 2)}));  // a copy
  EXPECT_TRUE(read({short_header(3, 1)}));
  EXPECT_FALSE(read({short_header(2, 1)}));  // late
  EXPECT_FALSE(read({}));                     // nothing decrypted (unreadable, or dropped unread)
  // A long header (handshake packets) says nothing about the peer's 1-RTT numbers.
  std::vector<std::uint8_t> long_header = short_header(9, 1);
  long_header[0] |= 0x80;
  EXPECT_FALSE(read({long_header}));
  // Coalesced: the short-header packet comes last and counts.
  EXPECT_TRUE(read({long_header, short_header(4, 4)}));
  // Outside a read nothing is noted.
  PacketNumbers::on_decrypted(short_header(100, 1));
  EXPECT_TRUE(read({short_header(5, 1)}));
  EXPECT_TRUE(read({short_header(6, 1)}));
}

}  // namespace
}  // namespace quic::detail
