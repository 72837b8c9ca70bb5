// Byte form of the path, observed-address and NAT-traversal messages.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "../src/extension_frames.hpp"

namespace quic::detail::ext {
namespace {

// make_address throws on a malformed literal, so a typing error fails the test at once.
Address addr(const char* ip, std::uint16_t port) {
  return Address(boost::asio::ip::make_address(ip), port);
}

TEST(ExtensionFrames, EveryMessageSurvivesARoundTrip) {
  ChallengeData d{1, 2, 3, 4, 5, 6, 7, 8};
  // The values sit at the edges: path 0 and the largest 32-bit path, the largest varint, port
  // 65535, and both address families. Padding is a run with a length, so the two runs are kept
  // apart by a challenge; side by side they could not be told from one longer run.
  std::vector<Message> all = {
      PathChallenge{0, d},
      PathResponse{0xffffffffu, d},
      PathStatusUpdate{3, kMaxVarint, PathStatus::Backup},
      PathStatusUpdate{4, 1, PathStatus::Available},
      PathAbandon{2, 62},
      ObservedAddressReport{1, 7, addr("198.51.100.7", 4000)},
      ObservedAddressReport{0, 8, addr("2001:db8::1", 443)},
      AddAddress{0, addr("192.0.2.1", 7)},
      RemoveAddress{16384},
      ReachOut{1u << 30, addr("fe80::1", 65535)},
      PunchProbe{1, d},
      ExtensionAck{99},
      Reliable{100},
      Padding{3},
      PathChallenge{7, d},
      Padding{1},
  };
  auto bytes = encode_datagram(all);
  ASSERT_EQ(bytes[0], kExtensionDatagram);
  // The first byte only marks the kind of datagram, and decode_messages expects what follows it.
  auto decoded = decode_messages(std::span(bytes).subspan(1));
  ASSERT_TRUE(decoded) << diagnostics::Error(decoded.error()).to_string();
  EXPECT_EQ(*decoded, all);
}

TEST(ExtensionFrames, MappedAddressesTravelInTheirIpv4Form) {
  std::vector<Message> m = {AddAddress{1, addr("::ffff:192.0.2.1", 7)}};
  auto bytes = encode_datagram(m);
  // Marker, type, sequence and family take one byte each, then 4 for the address and 2 for the
  // port, 10 in all. Sent as IPv6 it would be 22.
  EXPECT_EQ(bytes.size(), 1u + 1 + 1 + 1 + 4 + 2);
  auto decoded = decode_messages(std::span(bytes).subspan(1));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<AddAddress>(decoded->at(0)).address, addr("192.0.2.1", 7));
}

TEST(ExtensionFrames, BadInputIsRejectedWhole) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
    FrameErrc error;
  };
  // Varints carry their length in the top two bits. 0xc0 announces eight bytes, which here hold
  // 2^32, one more than a path ID may be; 0x80 announces four, of which only two are present. The
  // last case starts with a valid RemoveAddress, yet the whole input must fail.
  std::vector<Case> cases = {
      {"unknown type", {0x3f}, FrameErrc::UnknownType},
      {"challenge cut short", {0x01, 0x00, 1, 2, 3}, FrameErrc::Truncated},
      {"path id above 32 bits",
       {0x02, 0xc0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
       FrameErrc::BadValue},
      {"status out of range", {0x03, 0x01, 0x01, 0x02}, FrameErrc::BadValue},
      {"address family unknown", {0x06, 0x00, 0x05, 1, 2, 3, 4, 0, 1}, FrameErrc::BadValue},
      {"address cut short", {0x06, 0x00, 0x04, 1, 2}, FrameErrc::Truncated},
      {"port missing", {0x08, 0x01, 0x04, 1, 2, 3, 4, 0}, FrameErrc::Truncated},
      {"varint cut short", {0x0a, 0x80, 0x00}, FrameErrc::Truncated},
      {"good message, then a bad one", {0x0a, 0x01, 0x3e}, FrameErrc::UnknownType},
  };
  for (const auto& c : cases) {
    auto d = decode_messages(c.body);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error(), c.error) << c.name;
  }
  EXPECT_TRUE(decode_messages({}));  // no messages at all is a valid, empty datagram
}

TEST(ExtensionFrames, VarintsUseTheShortestFormAndSaturate) {
  // `len` is the expected varint size: 1, 2, 4 or 8 bytes hold 6, 14, 30 or 62 bits, so 63 takes
  // one byte and 64 takes two.
  struct Case {
    std::uint64_t v;
    std::size_t len;
  };
  // A RemoveAddress is its one-byte type and one varint.
  for (auto c : {Case{0, 1}, Case{63, 1}, Case{64, 2}, Case{16383, 2}, Case{16384, 4},
                 Case{(1u << 30) - 1, 4}, Case{1u << 30, 8}, Case{kMaxVarint, 8}}) {
    std::vector<std::uint8_t> out;
    encode(RemoveAddress{c.v}, out);
    EXPECT_EQ(out.size(), 1 + c.len) << c.v;
    auto back = decode_messages(out);
    ASSERT_TRUE(back) << c.v;
    EXPECT_EQ(std::get<RemoveAddress>(back->at(0)).sequence, c.v);
  }
  std::vector<std::uint8_t> out;
  // All 64 bits set do not fit in 62, so the encoder writes the largest varint instead of cutting
  // off high bits.
  encode(RemoveAddress{~std::uint64_t{0}}, out);
  auto back = decode_messages(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<RemoveAddress>(back->at(0)).sequence, kMaxVarint);
}

TEST(ExtensionFrames, CapabilitiesRoundTripAndRejectJunk) {
  Capabilities c{1, 8, 12, true, false, false};
  auto bytes = encode(c);
  auto d = decode_capabilities(bytes);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, c);

  auto trailing = bytes;
  trailing.push_back(0);
  EXPECT_EQ(decode_capabilities(trailing).error(), FrameErrc::TrailingBytes);
  auto flags = bytes;
  // The flags are the last byte, and a bit with no meaning there must be rejected, not ignored.
  flags.back() = 0x80;
  EXPECT_EQ(decode_capabilities(flags).error(), FrameErrc::BadValue);
  EXPECT_FALSE(decode_capabilities(std::span(bytes).first(2)));
  // Unlike a message list, capabilities may not be empty.
  EXPECT_FALSE(decode_capabilities({}));
}

}  // namespace
}  // namespace quic::detail::ext
