// Which handshake a dialled connection's datagram belongs to, and how a handshake's destinations
// grow as the remote's traffic moves, and when the handshake is forgotten.

#include "handshake_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace pellok {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A long header: flags, version 1, DCID, SCID, then `rest`. (Sized once: g++ 12 warns falsely on
// byte vectors grown from a literal; docs/compiler-notes.md.)
Bytes long_header(const Bytes& dcid, const Bytes& scid, const Bytes& rest = Bytes(1, 0x01)) {
  Bytes p(6 + dcid.size() + 1 + scid.size() + rest.size());
  p[0] = 0xc0;
  p[4] = 1;
  p[5] = static_cast<std::uint8_t>(dcid.size());
  auto at = std::copy(dcid.begin(), dcid.end(), p.begin() + 6);
  *at++ = static_cast<std::uint8_t>(scid.size());
  at = std::copy(scid.begin(), scid.end(), at);
  std::copy(rest.begin(), rest.end(), at);
  return p;
}
Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out(a.size() + b.size());
  std::copy(b.begin(), b.end(), std::copy(a.begin(), a.end(), out.begin()));
  return out;
}

TEST(HandshakeRoutesTest, ADatagramsHandshakeIsTheSourceIdOfItsFirstLongHeader) {
  const Bytes scid{1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes initial = long_header({9, 9, 9, 9}, scid);
  const HandshakeKey key(scid.begin(), scid.end());
  Bytes short_packet(initial.size(), 0xaa);  // a short header as long as the Initial (segments are)
  short_packet[0] = 0x40;
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<std::size_t> segment_size;
    std::optional<HandshakeKey> expected;
  };
  const Bytes cut_in_scid(initial.begin(), initial.begin() + 14);
  const Bytes cut_before_scid_length(initial.begin(), initial.begin() + 10);
  const std::vector<Case> cases = {
      {"an Initial", initial, std::nullopt, key},
      {"a short header", short_packet, std::nullopt, std::nullopt},
      {"nothing", {}, std::nullopt, std::nullopt},
      {"cut within the source id", cut_in_scid, std::nullopt, std::nullopt},
      {"cut before the source id's length", cut_before_scid_length, std::nullopt, std::nullopt},
      {"a source id of no bytes", long_header({9}, {}), std::nullopt, std::nullopt},
      {"a long header after a short one in one segment", concat(short_packet, initial), std::nullopt, std::nullopt},
      {"a long header in the second segment", concat(short_packet, initial), initial.size(), key},
      {"a long header in the first segment", concat(initial, short_packet), initial.size(), key},
      {"segments of size 0 count as one", initial, 0, key},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handshake_of(c.datagram, c.segment_size), c.expected) << c.name;
  }
}

TEST(HandshakeRoutesTest, AHandshakesDestinationsGrowAsTheTrafficMovesAndItIsForgottenWhenSilent) {
  const TransportAddr a(*SocketAddr::parse("10.0.0.1:7"));
  const TransportAddr b(*SocketAddr::parse("10.0.0.2:7"));
  const TransportAddr c(*SocketAddr::parse("10.0.0.3:7"));
  const HandshakeKey one("\x01"), two("\x02");
  using List = std::vector<TransportAddr>;
  HandshakeRoutes routes;
  runtime::Instant t{};
  EXPECT_EQ(routes.route(one, {a}, t), (List{a}));
  EXPECT_EQ(routes.route(one, {b}, t + 1s), (List{b, a}));
  EXPECT_EQ(routes.route(one, {c, b}, t + 2s), (List{c, b, a}));
  EXPECT_EQ(routes.route(one, {}, t + 3s), (List{a, b, c}));  // nowhere to go now: where it went
  EXPECT_EQ(routes.route(two, {c}, t + 2s), (List{c}));        // another handshake is its own
  // Each datagram keeps its handshake 30 s longer.
  EXPECT_EQ(routes.route(one, {a}, t + 32s), (List{a, b, c}));
  EXPECT_EQ(routes.size(), 1u);  // the other one was silent for 30 s
  EXPECT_EQ(routes.route(one, {b}, t + 62s - 1ns), (List{b, a, c}));
  EXPECT_EQ(routes.route(one, {c}, t + 92s - 1ns), (List{c}));  // silent for 30 s: begun anew
}

TEST(HandshakeRoutesTest, BeyondTheLimitTheHandshakeSilentLongestIsForgotten) {
  const TransportAddr a(*SocketAddr::parse("10.0.0.1:7"));
  const TransportAddr b(*SocketAddr::parse("10.0.0.2:7"));
  HandshakeRoutes routes;
  runtime::Instant t{};
  const auto number = [](std::size_t i) { return HandshakeKey(1, static_cast<char>(i)); };
  for (std::size_t i = 0; i < HandshakeRoutes::kMaxHandshakes; ++i) (void)routes.route(number(i), {a}, t + i * 1ms);
  (void)routes.route(number(0), {a}, t + 1s);  // the first one sends again: the second is now silent longest
  (void)routes.route(number(100), {a}, t + 1s);
  EXPECT_EQ(routes.size(), HandshakeRoutes::kMaxHandshakes);
  EXPECT_EQ(routes.route(number(0), {b}, t + 2s), (std::vector<TransportAddr>{b, a}));
  EXPECT_EQ(routes.route(number(1), {b}, t + 2s), (std::vector<TransportAddr>{b}));  // forgotten
}

}  // namespace
}  // namespace pellok
