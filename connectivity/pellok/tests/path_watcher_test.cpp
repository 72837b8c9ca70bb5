// A connection's path watcher: its state as readers see it, the wake-ups, the update stream.

#include "pellok/path_watcher.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "scripted_connection.hpp"

namespace pellok {
namespace {

using Kind = PathWatcherEvent::Kind;

// Writes path changes through a path watcher's writer and checks what its readers get to see. A
// reader has three views: the current state, a change version that wakes it, and a stream of
// updates with a limited buffer. The state is complete, while the stream starts at subscription
// and drops the oldest updates for a slow reader. Paths are listed by id but selected by transport
// address, so the helpers build both from the same value.
SocketAddr v4(std::uint8_t last) { return SocketAddr::v4({10, 0, 0, last}, 7); }
// Fixed key bytes make every call return the same id, so relay addresses built separately compare
// equal.
EndpointId remote() {
  std::array<std::uint8_t, 32> s{};
  s[0] = 4;
  return SecretKey::from_bytes(s).public_key();
}
RelayUrl relay_url() { return *RelayUrl::parse("https://relay.test/"); }
CustomAddr custom() { return CustomAddr(5, std::vector<std::uint8_t>{1, 2}); }

// The remote address and the transport address are the same v4(last), so selecting
// TransportAddr(v4(3)) finds the path made with last = 3. No connection is attached.
WatchedPath ip_path(quic::PathId id, std::uint8_t last) {
  return WatchedPath{id, v4(last), TransportAddr(v4(last)), {}};
}
// The transport address also carries the remote's id; selecting this path needs both the relay URL
// and that id.
WatchedPath relay_path(quic::PathId id) {
  return WatchedPath{id, relay_url(), TransportAddr(relay_url(), remote()), {}};
}
WatchedPath custom_path(quic::PathId id) {
  return WatchedPath{id, custom(), TransportAddr(custom()), {}};
}

std::vector<quic::PathId> ids(const PathWatcherState& s) {
  std::vector<quic::PathId> out;
  for (const auto& p : s.paths) out.push_back(p.id);
  return out;
}

// Everything a subscriber has received so far.
std::vector<std::pair<Kind, quic::PathId>> drain(runtime::BroadcastReceiver<PathWatcherEvent>& rx,
                                                 std::uint64_t* missed = nullptr) {
  std::vector<std::pair<Kind, quic::PathId>> out;
  // Bounded, so a receiver that kept returning results could not hang the test.
  for (int i = 0; i < 100; ++i) {
    auto r = rx.try_recv();
    if (!r) break;
    // A lag notice is not an update and not the end: its count is added up and reading goes on
    // with the oldest update still kept.
    if (r->lagged()) {
      if (missed) *missed += r->missed;
      continue;
    }
    if (!r->has_value()) break;
    out.emplace_back(r->value->kind, r->value->id);
  }
  return out;
}

TEST(PathWatcher, RegisteringSelectingAndAbandoning) {
  PathWatcherWriter w;
  const auto reader = w.watcher();
  // Subscribed before the first registration, so the stream holds everything from the start.
  auto updates = reader.subscribe();
  w.register_path(ip_path(0, 1));
  w.register_path(relay_path(1));
  w.register_path(ip_path(2, 3));
  w.register_path(ip_path(1, 9));  // the same id again replaces its entry in place
  EXPECT_EQ(ids(reader.state()), (std::vector<quic::PathId>{0, 1, 2}));
  EXPECT_EQ(reader.state().paths[1].transport, TransportAddr(v4(9)));

  w.select(TransportAddr(v4(3)));
  w.select(TransportAddr(v4(3)));  // already selected: no second update
  EXPECT_EQ(reader.state().selected, 2u);
  EXPECT_EQ(reader.selected_path_kind(), PathKind::Direct);

  // Abandoning the selected path leaves no selection; the others keep their order.
  EXPECT_TRUE(w.abandon(2, TransportAddr(v4(3)), quic::PathStats{}));
  EXPECT_FALSE(w.abandon(2, TransportAddr(v4(3)), std::nullopt));  // not listed any more: no update
  EXPECT_EQ(reader.state().selected, std::nullopt);
  EXPECT_EQ(reader.selected_path_kind(), PathKind::None);
  EXPECT_EQ(ids(reader.state()), (std::vector<quic::PathId>{0, 1}));

  // A selection of an address without a path clears quietly.
  w.select(TransportAddr(v4(1)));
  // The address before this one selected path 0, which is the last update in the list below;
  // clearing that selection adds none.
  w.select(TransportAddr(v4(200)));
  EXPECT_EQ(reader.state().selected, std::nullopt);

  // Replacing path 1 counts as opening it again, hence its second PathOpened. The repeated
  // selection, the repeated abandon and the cleared selection leave no trace here.
  EXPECT_EQ(drain(updates), (std::vector<std::pair<Kind, quic::PathId>>{{Kind::PathOpened, 0},
                                                                         {Kind::PathOpened, 1},
                                                                         {Kind::PathOpened, 2},
                                                                         {Kind::PathOpened, 1},
                                                                         {Kind::PathSelected, 2},
                                                                         {Kind::PathClosed, 2},
                                                                         {Kind::PathSelected, 0}}));
}

TEST(PathWatcher, SelectedPathKind) {
  struct Case {
    const char* what;
    std::vector<WatchedPath> paths;
    std::optional<TransportAddr> select;
    PathKind expected;
  };
  // In the first two cases the selected path is the second in the list, so the kind has to come
  // from the selection and not from the first path.
  const std::vector<Case> cases = {
      {"direct", {relay_path(0), ip_path(1, 1)}, TransportAddr(v4(1)), PathKind::Direct},
      {"relayed", {ip_path(0, 1), relay_path(1)}, TransportAddr(relay_url(), remote()), PathKind::Relayed},
      {"custom counts as relayed", {custom_path(3)}, TransportAddr(custom()), PathKind::Relayed},
      {"paths but nothing selected", {ip_path(0, 1)}, std::nullopt, PathKind::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PathWatcherWriter w;
    for (const auto& p : c.paths) w.register_path(p);
    // Selected only after all paths are registered, since an address without a path selects
    // nothing.
    if (c.select) w.select(*c.select);
    EXPECT_EQ(w.watcher().selected_path_kind(), c.expected);
  }
}

TEST(PathWatcher, ReadersWakeOncePerChangeAndOnceForTwoCloses) {
  PathWatcherWriter w;
  const auto reader = w.watcher();
  auto changes = reader.changes();
  const auto start = changes.version();
  w.register_path(ip_path(0, 1));
  EXPECT_EQ(changes.version(), start + 1);
  w.close();
  w.close();
  // The final statistics passed here are ignored because the watcher is already closed. The two
  // closes and this call together move the version by one, after the one step for the
  // registration.
  w.connection_closed({{0, quic::PathStats{}}});  // already closed: nothing
  EXPECT_EQ(changes.version(), start + 2);
  EXPECT_TRUE(reader.is_closed());
  EXPECT_TRUE(changes.has_changed());
}

TEST(PathWatcher, ALateSubscriberSeesOnlyLaterUpdatesAndASlowOneIsToldItMissedSome) {
  PathWatcherWriter w;
  const auto reader = w.watcher();
  // Subscribed before all 12 registrations, this receiver finds the last 8 updates and is told of
  // 4 missed.
  auto early = reader.subscribe();
  for (quic::PathId i = 0; i < 3; ++i) w.register_path(ip_path(i, static_cast<std::uint8_t>(i + 1)));
  auto late = reader.subscribe();
  for (quic::PathId i = 3; i < 12; ++i) w.register_path(ip_path(i, static_cast<std::uint8_t>(i + 1)));
  EXPECT_EQ(ids(reader.state()).size(), 12u);  // the state has every update

  std::uint64_t missed = 0;
  const auto got_late = drain(late, &missed);
  EXPECT_EQ(missed, 1u);  // 9 published since it subscribed, 8 kept
  ASSERT_EQ(got_late.size(), 8u);
  // The late receiver was due ids 3 to 11; id 3 was pushed out, so 4 is the first it reads.
  EXPECT_EQ(got_late.front().second, 4u);
  missed = 0;
  EXPECT_EQ(drain(early, &missed).size(), 8u);
  EXPECT_EQ(missed, 4u);
}

TEST(PathWatcher, AClosingConnectionPublishesTheFinalStatisticsOfItsListedPaths) {
  PathWatcherWriter w;
  const auto reader = w.watcher();
  w.register_path(ip_path(0, 1));
  w.register_path(relay_path(4));
  w.register_path(ip_path(2, 2));
  // Subscribed after the registrations, so only the updates of the closing arrive.
  auto updates = reader.subscribe();
  quic::PathStats s4;
  s4.sent_packets = 44;
  // The statistics come as 4 then 0, but the updates follow the order of the listed paths: 0
  // first, then 4. Path 2 is listed without statistics and gets no update.
  w.connection_closed({{4, s4}, {0, quic::PathStats{}}});  // path 2 has no final statistics
  std::vector<PathWatcherEvent> got;
  for (int i = 0; i < 10; ++i) {
    auto r = updates.try_recv();
    if (!r || !r->has_value()) break;
    got.push_back(*r->value);
  }
  // Stops here on a wrong count, as both entries are indexed below.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, 0u);
  EXPECT_EQ(got[1].id, 4u);
  EXPECT_EQ(got[1].kind, Kind::PathClosed);
  EXPECT_EQ(got[1].addr, TransportAddr(relay_url(), remote()));
  EXPECT_EQ(got[1].stats->sent_packets, 44u);
  EXPECT_TRUE(reader.is_closed());
}

TEST(PathWatcher, PathStatisticsAreReadThroughTheConnectionWhileItLives) {
  auto conn = std::make_shared<testing::ScriptedConnection>(1);
  // The id matches that of the watched path below, through which the statistics are looked up.
  conn->add_path(0, quic::Address(boost::asio::ip::make_address("10.0.0.1"), 7), std::chrono::milliseconds(3));
  WatchedPath info = ip_path(0, 1);
  info.connection = conn;
  EXPECT_EQ(info.stats()->rtt, std::chrono::milliseconds(3));
  // The connection object still exists, but once it reports itself dead its statistics are no
  // longer handed out.
  conn->is_alive = false;
  EXPECT_EQ(info.stats(), std::nullopt);
  // A path without any connection gives the same empty answer, as do the paths built by the
  // helpers above.
  info.connection.reset();
  EXPECT_EQ(info.stats(), std::nullopt);
}

}  // namespace
}  // namespace pellok
