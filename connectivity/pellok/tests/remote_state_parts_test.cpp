// The passive parts of the remote-state actor, each driven with `now` against a scripted
// connection: hole punching's pacing, path opening's families and retries, and where a datagram
// for the remote as a whole goes.

#include <gtest/gtest.h>

#include <string>

#include "pellok/datagram_routes.hpp"
#include "pellok/hole_punching.hpp"
#include "pellok/path_opening.hpp"
#include "pellok/remote_state_actor.hpp"
#include "pellok/socket_addr_convert.hpp"
#include "scripted_connection.hpp"

namespace pellok {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedConnection;
using namespace remote_state;

const runtime::Instant kStart{std::chrono::hours(1)};

quic::Address addr6(const char* ip, std::uint16_t port = 7) {
  return quic::Address(boost::asio::ip::make_address(ip), port);
}
// An IPv4 peer as an IPv6 connection sees it.
quic::Address mapped4(const char* ip, std::uint16_t port = 7) { return quic::to_ipv6(addr6(ip, port)); }
SocketAddr sa(const char* text) { return *SocketAddr::parse(text); }

TEST(HolePunching, ARoundWithTheSameCandidatesWaitsForTheIntervalAndOneThatCannotStartIsRetried) {
  struct Step {
    const char* what;
    runtime::Duration after;  // since the start
    std::set<SocketAddr> local;
    std::vector<quic::Address> remote;
    std::optional<quic::NatTraversalError> round_error;
    int rounds;                                 // started so far
    std::optional<runtime::Duration> deadline;  // since the start
  };
  const std::set<SocketAddr> lan = {sa("10.0.0.2:7")};
  const std::vector<quic::Address> theirs = {mapped4("192.0.2.1")};
  const std::vector<Step> steps = {
      {"the first round starts", 0s, lan, theirs, std::nullopt, 1, std::nullopt},
      {"the same candidates wait for the interval", 1s, lan, theirs, std::nullopt, 1, kHolepunchInterval},
      {"new local candidates start a round at once", 2s, {sa("10.0.0.3:7")}, theirs, std::nullopt, 2,
       kHolepunchInterval},
      {"too few addresses: tried again shortly", 10s, lan, {mapped4("192.0.2.9")},
       quic::NatTraversalError::NotEnoughAddresses, 2, 10s + kHolepunchRetry},
      {"once the interval passed the same candidates start a round", 20s, lan, {mapped4("192.0.2.9")},
       std::nullopt, 3, 10s + kHolepunchRetry},
  };
  ScriptedConnection conn(1);
  HolePunching punching;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    conn.remote_candidates = s.remote;
    conn.round_error = s.round_error;
    punching.punch(conn, s.local, kStart + s.after);
    EXPECT_EQ(conn.rounds, s.rounds);
    EXPECT_EQ(punching.next_deadline(),
              s.deadline ? std::optional(kStart + *s.deadline) : std::optional<runtime::Instant>());
  }
  // The scheduled round is due at its deadline, once.
  EXPECT_FALSE(punching.take_due(kStart + 10s + kHolepunchRetry - 1ms));
  EXPECT_TRUE(punching.take_due(kStart + 10s + kHolepunchRetry));
  EXPECT_FALSE(punching.take_due(kStart + 1h));
  EXPECT_EQ(punching.next_deadline(), std::nullopt);
}

TEST(HolePunching, NothingStartsWhileTheRemoteHasNoCandidates) {
  ScriptedConnection conn(1);
  conn.remote_candidates_error = quic::NatTraversalError::NotEnoughAddresses;
  HolePunching punching;
  punching.punch(conn, {sa("10.0.0.2:7")}, kStart);
  EXPECT_EQ(conn.round_attempts, 0);
  EXPECT_EQ(punching.next_deadline(), std::nullopt);
}

TEST(PathOpening, ATargetGoesOnTheConnectionsFamilyOrNowhere) {
  struct Case {
    const char* what;
    quic::Side side;
    quic::Address first_path;  // the family of the connection
    TransportAddr target;
    std::optional<quic::Address> opened;
  };
  const EndpointId remote = testing::id_of(7);
  const auto relay = *RelayUrl::parse("https://relay.test/");
  MappedAddrs mapped;
  const auto relayed = mapped.relay_mapped_addr(relay, remote).socket_addr();
  const std::vector<Case> cases = {
      {"IPv4 on an IPv6 connection: mapped", quic::Side::Client, addr6("2001:db8::1"), sa("192.0.2.5:9"),
       mapped4("192.0.2.5", 9)},
      {"IPv4 on an IPv4 connection", quic::Side::Client, addr6("192.0.2.1"), sa("192.0.2.5:9"),
       addr6("192.0.2.5", 9)},
      {"IPv6 on an IPv4 connection: none", quic::Side::Client, addr6("192.0.2.1"), sa("[2001:db8::5]:9"),
       std::nullopt},
      {"a relay under its mapped address", quic::Side::Client, addr6("2001:db8::1"), TransportAddr(relay, remote),
       relayed},
      {"the accepting side opens none", quic::Side::Server, addr6("2001:db8::1"), sa("192.0.2.5:9"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedConnection conn(1, c.side);
    conn.add_path(0, c.first_path);
    PathOpening opening(mapped);
    opening.open(conn, {}, c.target, quic::PathStatus::Backup, kStart);
    if (c.opened) {
      ASSERT_EQ(conn.opens.size(), 1u);
      EXPECT_EQ(conn.opens[0].first, *c.opened);
      EXPECT_EQ(conn.opens[0].second, quic::PathStatus::Backup);
    } else {
      EXPECT_TRUE(conn.opens.empty());
    }
  }
}

TEST(PathOpening, AKnownTargetIsLeftAndAnOpeningRefusedForWantOfSlotsIsRetriedOnce) {
  ScriptedConnection conn(1);
  conn.add_path(0, addr6("2001:db8::1"));
  PathOpening opening{MappedAddrs()};
  const TransportAddr known = sa("[2001:db8::2]:7");
  opening.open(conn, {{1, known}}, known, quic::PathStatus::Available, kStart);
  EXPECT_TRUE(conn.opens.empty());

  const TransportAddr full = sa("[2001:db8::3]:7");
  const TransportAddr broken = sa("[2001:db8::4]:7");
  conn.open_refusals[addr6("2001:db8::3")] = quic::PathError::MaxPathsReached;
  conn.open_refusals[addr6("2001:db8::4")] = quic::PathError::ValidationFailed;
  opening.open(conn, {}, full, quic::PathStatus::Backup, kStart);
  opening.open(conn, {}, full, quic::PathStatus::Backup, kStart + 10ms);
  opening.open(conn, {}, broken, quic::PathStatus::Backup, kStart + 20ms);
  EXPECT_EQ(conn.opens.size(), 3u);
  EXPECT_EQ(opening.next_deadline(), kStart + 10ms + kPathOpenRetry);
  EXPECT_TRUE(opening.take_due(kStart + kPathOpenRetry).empty());
  const auto retried = opening.take_due(kStart + 10ms + kPathOpenRetry);
  ASSERT_EQ(retried.size(), 1u);  // once, and not the one refused for good
  EXPECT_EQ(retried.front(), full);
  EXPECT_EQ(opening.next_deadline(), std::nullopt);
  EXPECT_TRUE(opening.take_due(kStart + 1h).empty());
}

TEST(DatagramRoutes, TheSelectedPathElseEveryKnownAddressButOurOwn) {
  PathStateMap known;
  const TransportAddr theirs = sa("192.0.2.5:7");
  const TransportAddr ours = sa("10.0.0.2:7");
  const TransportAddr relay(*RelayUrl::parse("https://relay.test/"), testing::id_of(7));
  known.add_addrs({theirs, ours, relay}, AddrSource{AddrSource::Kind::App, {}}, kStart);
  const std::set<DirectAddr> own = {DirectAddr{sa("10.0.0.2:7"), DirectAddrType::Local}};
  SendDatagram datagram;
  datagram.contents = {0x40, 1, 2, 3};  // a short header: no handshake

  DatagramRoutes routes;
  const auto selected = routes.route(datagram, relay, own, known, kStart);
  ASSERT_EQ(selected.size(), 1u);
  ASSERT_NE(selected[0].relay(), nullptr);
  EXPECT_EQ(*selected[0].relay(), (RelayPath{relay.relay()->url, relay.relay()->endpoint}));

  const auto spread = routes.route(datagram, std::nullopt, own, known, kStart);
  std::set<std::string> kinds;
  for (const auto& p : spread) kinds.insert(p.ip() ? p.ip()->remote.to_string() : "relay");
  EXPECT_EQ(kinds, (std::set<std::string>{"192.0.2.5:7", "relay"}));

  EXPECT_TRUE(routes.route(datagram, std::nullopt, own, PathStateMap(), kStart).empty());
}

}  // namespace
}  // namespace pellok
