// The path-state map: transitions, waiters and pruning.

#include "pellok/path_state.hpp"

#include <gtest/gtest.h>

namespace pellok {
namespace {

using namespace std::chrono_literals;
using Kind = AddrStatus::Kind;

const runtime::Instant t0{std::chrono::seconds(1000)};

TransportAddr ip(int i) {
  return TransportAddr(SocketAddr::v4({10, 0, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i)}, 1));
}

TransportAddr relay() {
  std::array<std::uint8_t, 32> s{};
  return TransportAddr(*RelayUrl::parse("https://relay.test/"), SecretKey::from_bytes(s).public_key());
}

const AddrSource kApp{AddrSource::Kind::App, {}};

// A map with `counts` entries of each status, IP addresses numbered from 0; inactive entries
// closed one second apart (entry i at t0 + i s).
PathStateMap filled(std::size_t unusable, std::size_t inactive, std::size_t open, bool with_relay) {
  PathStateMap m;
  int n = 0;
  auto add = [&](Kind k) {
    auto& e = m.entry(ip(n));
    PathStateMap::record_source(e, kApp, t0);
    e.status = AddrStatus{k, k == Kind::Inactive ? t0 + std::chrono::seconds(n) : runtime::Instant{}};
    ++n;
  };
  for (std::size_t i = 0; i < unusable; ++i) add(Kind::Unusable);
  for (std::size_t i = 0; i < inactive; ++i) add(Kind::Inactive);
  for (std::size_t i = 0; i < open; ++i) add(Kind::Open);
  if (with_relay) m.entry(relay()).status = AddrStatus{Kind::Unusable, {}};
  return m;
}

TEST(PathStateMap, Pruning) {
  struct Case {
    std::size_t unusable, inactive, open;
    bool relay;
    std::size_t left;
  };
  const Case cases[] = {
      {29, 0, 0, false, 29},  // below the threshold
      {30, 0, 0, false, 30},  // every entry unusable: 30 stay
      {35, 0, 0, false, 30},
      {29, 0, 0, true, 30},   // 29 candidates: the relay entry does not count
      {15, 15, 0, true, 6},   // the 15 unusable and the 10 inactive longest go
      {5, 0, 25, false, 25},
      {0, 5, 25, false, 25},  // all 5 inactive go
      {0, 0, 40, true, 41},   // open and relay entries are never pruned
  };
  for (const auto& c : cases) {
    auto m = filled(c.unusable, c.inactive, c.open, c.relay);
    m.prune_inactive();
    EXPECT_EQ(m.paths().size(), c.left) << c.unusable << "/" << c.inactive << "/" << c.open << "/" << c.relay;
  }
  // Of 15 inactive entries the 5 most recently closed stay, with the relay entry.
  auto m = filled(15, 15, 0, true);
  m.prune_inactive();
  for (int i = 25; i < 30; ++i) EXPECT_TRUE(m.paths().contains(ip(i))) << i;
  EXPECT_TRUE(m.paths().contains(relay()));
}

TEST(PathStateMap, Transitions) {
  PathStateMap m;
  m.add_addrs({ip(1), ip(2)}, kApp, t0);
  EXPECT_EQ(m.paths().at(ip(1)).status.kind, Kind::New);
  m.mark_inactive(ip(1), t0 + 1s);  // New closed: Unusable
  EXPECT_EQ(m.paths().at(ip(1)).status.kind, Kind::Unusable);
  m.mark_inactive(ip(1), t0 + 2s);
  EXPECT_EQ(m.paths().at(ip(1)).status.kind, Kind::Unusable);
  m.path_opened(ip(1), t0 + 3s);  // Unusable opened: Open
  EXPECT_EQ(m.paths().at(ip(1)).status.kind, Kind::Open);
  m.mark_inactive(ip(1), t0 + 4s);
  EXPECT_EQ(m.paths().at(ip(1)).status, (AddrStatus{Kind::Inactive, t0 + 4s}));
  m.mark_inactive(ip(1), t0 + 5s);  // closed again: the instant moves on
  EXPECT_EQ(m.paths().at(ip(1)).status, (AddrStatus{Kind::Inactive, t0 + 5s}));
  m.path_opened(ip(1), t0 + 6s);
  EXPECT_EQ(m.paths().at(ip(1)).status.kind, Kind::Open);
  m.path_opened(ip(3), t0 + 7s);  // absent: New, then Open
  EXPECT_EQ(m.paths().at(ip(3)).status.kind, Kind::Open);
  m.mark_inactive(ip(9), t0);  // unknown: nothing
  EXPECT_FALSE(m.paths().contains(ip(9)));
  // Sources keep the last instant each reported.
  m.add_addrs({ip(3)}, kApp, t0 + 8s);
  m.add_addrs({ip(3)}, AddrSource{AddrSource::Kind::AddressLookup, "beacon"}, t0 + 9s);
  const auto& sources = m.paths().at(ip(3)).sources;
  EXPECT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources.at(kApp), t0 + 8s);
  EXPECT_EQ(m.paths().at(ip(3)).status.kind, Kind::Open);  // adding changes only sources
}

TEST(PathStateMap, AnIpv4MappedAddressIsRecordedAsIpv4AndAFilledMapReleasesNoWaiter) {
  PathStateMap m;
  const auto mapped = TransportAddr(*SocketAddr::parse("[::ffff:198.51.100.7]:443"));
  m.add_addrs({mapped}, kApp, t0);
  ASSERT_EQ(m.paths().size(), 1u);
  EXPECT_EQ(m.paths().begin()->first, TransportAddr(*SocketAddr::parse("198.51.100.7:443")));
  auto [tx, rx] = runtime::oneshot<ResolveResult>();
  m.queue_waiter(std::move(tx));
  m.add_addrs({ip(2)}, kApp, t0);  // the map had an address already
  EXPECT_EQ(m.waiters(), 1u);
}

TEST(PathStateMap, WaitersHearOnceTheRemoteHasAnAddress) {
  auto wait = [](PathStateMap& m) {
    auto [tx, rx] = runtime::oneshot<ResolveResult>();
    m.queue_waiter(std::move(tx));
    return std::move(rx);
  };
  auto got = [](runtime::OneshotReceiver<ResolveResult>& rx) { return rx.try_recv(); };
  {
    PathStateMap m;
    auto a = wait(m);
    auto gone = wait(m);
    gone = runtime::OneshotReceiver<ResolveResult>{};  // a waiter that went away is skipped
    auto b = wait(m);
    m.add_addrs({ip(1)}, kApp, t0);
    EXPECT_EQ(m.waiters(), 0u);
    ASSERT_TRUE(got(a) && got(b));
  }
  {
    PathStateMap m;
    auto a = wait(m);
    m.notify_pending(ResolveResult{});  // success with no address: NoResults without errors
    auto r = got(a);
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().kind(), AddressLookupErrc::NoResults);
    EXPECT_TRUE(r->error().errors().empty());
  }
  {
    PathStateMap m;
    m.add_addrs({ip(1)}, kApp, t0);
    auto a = wait(m);
    m.notify_pending(AddressLookupError::no_service_configured());  // an address is known: success
    auto r = got(a);
    ASSERT_TRUE(r && *r);
    PathStateMap empty;
    empty.notify_pending(AddressLookupError::no_service_configured());  // nobody waits: nothing
  }
  {
    PathStateMap m;
    auto a = wait(m);
    m.notify_pending(AddressLookupError::no_service_configured());
    auto r = got(a);
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().kind(), AddressLookupErrc::NoServiceConfigured);
  }
}

}  // namespace
}  // namespace pellok
