// The remote-state actor's rules on the manual clock, against scripted connections: its idle
// stop and leftovers, the order of its sources, path registration and opening, selection,
// hole punching, the direct-path check, network changes and address lookup.

#include "remote_state_actor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "coroutine_harness/runtime_test.hpp"
#include "scripted_connection.hpp"
#include "socket_addr_convert.hpp"

namespace pellok {
namespace {

using namespace std::chrono_literals;
using testing::numbered;
using testing::numbers;
using testing::ScriptedConnection;

EndpointId remote_id() { return testing::id_of(7); }
// As QUIC sees addresses over the socket: IPv4 peers as ::ffff:a.b.c.d.
quic::Address addr(const char* ip, std::uint16_t port = 7) {
  return quic::to_ipv6(quic::Address(boost::asio::ip::make_address(ip), port));
}
quic::Address addr4(const char* ip, std::uint16_t port = 7) {
  return quic::Address(boost::asio::ip::make_address(ip), port);
}
SocketAddr sa(const char* text) { return *SocketAddr::parse(text); }
RelayUrl relay_url() { return *RelayUrl::parse("https://relay.test/"); }

// A lookup service whose streams the test feeds.
class ScriptedLookup final : public AddressLookup {
 public:
  void publish(const EndpointData&) override {}
  std::optional<AddressLookupStream> resolve(const EndpointId&) override {
    ++resolves;
    auto [producer, stream] = runtime::make_stream<AddressLookupResult>(runtime::StreamBuffering::unbounded());
    producers.push_back(producer);
    return std::move(stream);
  }
  int resolves = 0;
  std::vector<runtime::StreamProducer<AddressLookupResult>> producers;
};

// Where the actor's datagrams go: a sender over a UDP transport on loopback, and sockets on
// loopback that stand for the remote's addresses and keep what reached them (loopback delivers
// during the send, so what the actor sent is there once the test has run it).
class LoopbackRemote {
 public:
  LoopbackRemote(boost::asio::io_context& io, std::size_t addresses) {
    auto ip = bind_ip_transports(io.get_executor(),
                                 {TransportEntry{true, IpConfig::v4(boost::asio::ip::make_address_v4("127.0.0.1"), 8,
                                                                     0, true, true)}},
                                 std::make_shared<SocketMetrics>());
    EXPECT_TRUE(ip);
    if (ip) sender = TransportsSender(*ip, {}, {});
    for (std::size_t i = 0; i < addresses; ++i) {
      sockets.emplace_back(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
      sockets.back().non_blocking(true);
    }
  }
  // Address `i` as QUIC sees it, and in the form peers publish.
  quic::Address address(std::size_t i) const { return addr("127.0.0.1", sockets[i].local_endpoint().port()); }
  SocketAddr socket_addr(std::size_t i) const { return canonical(to_socket_addr(address(i))); }
  // A datagram for the actor to send.
  SendDatagram datagram(const std::string& contents) const {
    return SendDatagram{sender, std::vector<std::uint8_t>(contents.begin(), contents.end()), std::nullopt,
                        std::nullopt};
  }
  // What reached address `i` since the last call.
  std::multiset<std::string> take(std::size_t i) {
    std::multiset<std::string> out;
    for (int n = 0; n < 64; ++n) {
      std::array<char, 2048> buffer{};
      boost::asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      const auto got = sockets[i].receive_from(boost::asio::buffer(buffer), from, 0, ec);
      if (ec) break;
      out.emplace(buffer.data(), got);
    }
    return out;
  }

  TransportsSender sender;
  std::vector<boost::asio::ip::udp::socket> sockets;
};

// A client's long-header packet of the handshake whose source connection ID is eight `scid`
// bytes, numbered `n`; a short-header one numbered `n`. (Strings sized once, not byte vectors:
// docs/compiler-notes.md.)
std::string long_header(char scid, char n) {
  std::string p;
  p.reserve(24);
  p.append("\xc3\x00\x00\x00\x01\x08", 6);  // an Initial of version 1, an 8-byte DCID
  p.append(8, '\xdd');
  p.push_back('\x08');
  p.append(8, scid);
  p.push_back(n);
  return p;
}
std::string short_header(char n) {
  std::string p;
  p.reserve(10);
  p.push_back('\x43');
  p.append(8, '\xdd');
  p.push_back(n);
  return p;
}
using Received = std::multiset<std::string>;

class RemoteStateActorTest : public coroutine_harness::RuntimeTest {
 protected:
  RemoteStateActorTest() {
    auto [tx, rx] = runtime::watch<std::set<DirectAddr>>({});
    local_tx = std::move(tx);
    ctx.executor = ex();
    ctx.clock = &clock_;
    auto selector = std::make_shared<BiasedRttPathSelector>();
    selector->set_bias(TransportKind::relay(), {TransportType::Backup, 0});
    ctx.selector = selector;
    ctx.address_lookup = std::make_shared<AddressLookupServices>(nullptr);
    ctx.local_direct_addrs = rx;
    std::tie(inbox, inbox_rx) = runtime::channel<RemoteStateMessage>(kRemoteStateInboxCapacity);
  }
  ~RemoteStateActorTest() override {
    token.cancel();
    run();
  }

  void start(std::vector<RemoteStateMessage> initial = {}) {
    actor = runtime::spawn<RemoteActorExit>(
        ex(), run_remote_state_actor(ctx, RemoteActorStart{remote_id(), std::move(initial), std::move(inbox_rx), token}));
  }
  void send(RemoteStateMessage m) {
    ASSERT_EQ(inbox.try_send(m), runtime::TrySend::Sent);
  }
  std::vector<RemoteStateMessage> leftovers() {
    return runtime::block_on(io_, actor.join()).leftovers;
  }
  // Registers `conn` and returns its watcher.
  PathWatcher add(const std::shared_ptr<ScriptedConnection>& conn) {
    auto [tx, rx] = runtime::oneshot<std::shared_ptr<PathWatcher>>();
    send(AddConnection{std::make_shared<ConnectionRegistration>(ConnectionRegistration{conn, std::move(tx)})});
    run();
    return *runtime::block_on(io_, rx.recv());
  }
  void established(ScriptedConnection& conn, quic::PathId id, const quic::Address& remote,
                   std::optional<std::chrono::nanoseconds> rtt = {}) {
    conn.add_path(id, remote, rtt);
    conn.events_tx.send(quic::PathEvent{quic::PathEvent::Kind::Established, id, {}, {}, {}, {}});
    run();
  }
  quic::Address relay_mapped() {
    return ctx.mapped_addrs.relay_mapped_addr(relay_url(), remote_id()).socket_addr();
  }
  // A client connection whose first path goes straight to `first`.
  std::shared_ptr<ScriptedConnection> client(std::uint64_t id, const char* first = "10.0.0.1",
                                             std::optional<std::chrono::nanoseconds> rtt = 20ms) {
    auto c = std::make_shared<ScriptedConnection>(id, quic::Side::Client);
    c->add_path(0, addr(first), rtt);
    return c;
  }

  RemoteStateContext ctx;
  runtime::WatchSender<std::set<DirectAddr>> local_tx;
  runtime::Sender<RemoteStateMessage> inbox;
  runtime::Receiver<RemoteStateMessage> inbox_rx;
  runtime::CancellationToken token;
  runtime::Task<RemoteActorExit> actor;
};

TEST_F(RemoteStateActorTest, AnIdleActorStopsSixtySecondsAfterItLastHadWork) {
  start();
  run();
  // A datagram with nowhere to go does not count as work.
  advance(30s);
  send(numbered(1));
  run();
  advance(30s - 1ns);
  EXPECT_FALSE(actor.is_finished());
  advance(1ns);
  ASSERT_TRUE(actor.is_finished());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RemoteStateActorTest, AMessageStillQueuedWhenAnIterationStartsMovesTheIdleDeadline) {
  start();
  run();
  advance(59s);
  send(numbered(1));
  send(numbered(2));  // queued while the first is handled: the next iteration is not idle
  run();
  advance(60s - 1ns);
  EXPECT_FALSE(actor.is_finished());
  advance(1ns);
  EXPECT_TRUE(actor.is_finished());
}

TEST_F(RemoteStateActorTest, CancellingHandsBackTheQueuedMessagesInOrderAfterTheInitialOnes) {
  send(numbered(3));
  send(numbered(4));
  send(numbered(5));
  token.cancel();
  std::vector<RemoteStateMessage> initial;
  initial.push_back(numbered(1));
  initial.push_back(numbered(2));
  start(std::move(initial));  // handled first, not handed back
  run();
  ASSERT_TRUE(actor.is_finished());
  EXPECT_EQ(numbers(leftovers()), (std::vector<int>{3, 4, 5}));
}

TEST_F(RemoteStateActorTest, AnInboxWithoutSendersStopsTheActor) {
  start();
  run();
  inbox = {};
  run();
  ASSERT_TRUE(actor.is_finished());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RemoteStateActorTest, AnInboxMessageIsServedBeforeAPathEventReadyAtTheSameTime) {
  start();
  auto conn = client(1);
  add(conn);
  conn->add_path(1, addr("10.0.0.2"), 5ms);
  conn->events_tx.send(quic::PathEvent{quic::PathEvent::Kind::Established, 1, {}, {}, {}, {}});
  auto [tx, rx] = runtime::oneshot<RemoteInfoReply>();
  send(RemoteInfo{std::move(tx)});
  run();
  const auto before = runtime::block_on(io_, rx.recv());
  ASSERT_EQ(before.addrs.size(), 1u);  // the new path was not yet registered
  EXPECT_EQ(before.addrs[0].addr, TransportAddr(sa("10.0.0.1:7")));
  EXPECT_TRUE(before.addrs[0].open);
  auto [tx2, rx2] = runtime::oneshot<RemoteInfoReply>();
  send(RemoteInfo{std::move(tx2)});
  run();
  EXPECT_EQ(runtime::block_on(io_, rx2.recv()).addrs.size(), 2u);
}

TEST_F(RemoteStateActorTest, RegisteringPathsAndSelectingOne) {
  start();
  send(ResolveRemote{{relay_url()}, nullptr});
  run();
  auto conn = client(1, "10.0.0.1", 20ms);
  const auto watcher = add(conn);
  // A direct first path gets a relay path beside it, as backup.
  ASSERT_EQ(conn->opens.size(), 1u);
  EXPECT_EQ(conn->opens[0], std::make_pair(relay_mapped(), quic::PathStatus::Backup));
  EXPECT_EQ(conn->statuses.at(0), quic::PathStatus::Available);
  EXPECT_EQ(watcher.selected_path_kind(), PathKind::Direct);

  // The relay path comes up: 30 s idle timeout, backup.
  established(*conn, 1, relay_mapped(), 3ms);
  EXPECT_EQ(conn->idle_timeouts.at(1), 30s);
  EXPECT_EQ(conn->statuses.at(1), quic::PathStatus::Backup);
  // A second, faster direct path: selected; the other direct path is closed with 62.
  established(*conn, 2, addr("10.0.0.2"), 10ms);
  EXPECT_EQ(conn->statuses.at(2), quic::PathStatus::Available);
  EXPECT_EQ(conn->closed_paths, (std::vector<std::pair<quic::PathId, std::uint64_t>>{{0, 62}}));
  EXPECT_EQ(watcher.state().selected, 2u);
  EXPECT_EQ(conn->statuses.at(1), quic::PathStatus::Backup);

  // The closed path's abandonment leaves the address inactive and the selection in place.
  conn->path_list.erase(conn->path_list.begin());
  conn->events_tx.send(quic::PathEvent{quic::PathEvent::Kind::Abandoned, 0, {}, {}, {}, {}});
  run();
  EXPECT_EQ(watcher.state().paths.size(), 2u);
  EXPECT_EQ(watcher.state().selected, 2u);
}

TEST_F(RemoteStateActorTest, TheAcceptingSideClosesAndOpensNoPath) {
  start();
  send(ResolveRemote{{relay_url()}, nullptr});
  run();
  auto conn = std::make_shared<ScriptedConnection>(1, quic::Side::Server);
  conn->add_path(0, addr("10.0.0.1"), 30ms);
  add(conn);
  established(*conn, 1, addr("10.0.0.2"), 10ms);
  established(*conn, 2, addr("10.0.0.3"), 40ms);
  EXPECT_TRUE(conn->opens.empty());
  EXPECT_TRUE(conn->closed_paths.empty());
  EXPECT_EQ(conn->statuses.at(1), quic::PathStatus::Available);
  EXPECT_EQ(conn->statuses.at(0), quic::PathStatus::Backup);
  EXPECT_EQ(conn->statuses.at(2), quic::PathStatus::Backup);
  EXPECT_EQ(conn->rounds, 0);  // nor does it punch
}

// On the accepting side a path follows the peer to wherever its packets come from, and is
// reported established again there: what it goes to now decides its status.
TEST_F(RemoteStateActorTest, AnAcceptedPathThatFollowedThePeerToTheRelayBecomesABackup) {
  start();
  send(ResolveRemote{{relay_url()}, nullptr});
  run();
  auto conn = std::make_shared<ScriptedConnection>(1, quic::Side::Server);
  conn->add_path(0, addr("10.0.0.1"), 10ms);
  const auto watcher = add(conn);
  established(*conn, 1, addr("10.0.0.2"), 30ms);
  EXPECT_EQ(conn->statuses.at(0), quic::PathStatus::Available);
  EXPECT_EQ(conn->statuses.at(1), quic::PathStatus::Backup);

  conn->path_list.front().remote = relay_mapped();
  conn->events_tx.send(quic::PathEvent{quic::PathEvent::Kind::Established, 0, {}, {}, {}, {}});
  run();
  EXPECT_EQ(conn->statuses.at(0), quic::PathStatus::Backup);
  EXPECT_EQ(conn->statuses.at(1), quic::PathStatus::Available);
  EXPECT_EQ(conn->idle_timeouts.at(0), 30s);
  EXPECT_EQ(watcher.state().selected, 1u);
  EXPECT_EQ(watcher.selected_path_kind(), PathKind::Direct);
  EXPECT_TRUE(conn->closed_paths.empty());
}

TEST_F(RemoteStateActorTest, TheDialledFirstPathToTheEndpointAddressIsABackupOnceAPathIsSelected) {
  start();
  auto conn = std::make_shared<ScriptedConnection>(1, quic::Side::Client);
  conn->add_path(0, ctx.mapped_addrs.endpoint_mapped_addr(remote_id()).socket_addr(), 1ms);
  const auto watcher = add(conn);
  EXPECT_TRUE(watcher.state().paths.empty());  // never registered
  EXPECT_FALSE(conn->statuses.contains(0));
  established(*conn, 1, addr("10.0.0.2"), 10ms);
  EXPECT_EQ(conn->statuses.at(1), quic::PathStatus::Available);
  EXPECT_EQ(conn->statuses.at(0), quic::PathStatus::Backup);
}

// A dial by endpoint id that goes direct still gets a path through the relay, as backup, for
// the connection to go on when the direct path dies: whether the relay was known when the
// connection came or was learnt afterwards. It is opened once, not again with each address.
class RelayBackupTest : public RemoteStateActorTest {
 protected:
  std::shared_ptr<ScriptedConnection> dial_going_direct() {
    auto conn = std::make_shared<ScriptedConnection>(1, quic::Side::Client);
    conn->add_path(0, ctx.mapped_addrs.endpoint_mapped_addr(remote_id()).socket_addr(), 1ms);
    add(conn);
    established(*conn, 1, addr("10.0.0.2"), 10ms);
    return conn;
  }
  void relay_path_is_a_backup(ScriptedConnection& conn) {
    ASSERT_EQ(conn.opens.size(), 1u);
    EXPECT_EQ(conn.opens[0], std::make_pair(relay_mapped(), quic::PathStatus::Backup));
    established(conn, 2, relay_mapped(), 3ms);
    send(ResolveRemote{{relay_url()}, nullptr});
    run();
    EXPECT_EQ(conn.opens.size(), 1u);
    EXPECT_EQ(conn.statuses.at(1), quic::PathStatus::Available);
    EXPECT_EQ(conn.statuses.at(2), quic::PathStatus::Backup);
    EXPECT_EQ(conn.idle_timeouts.at(2), 30s);
  }
};

TEST_F(RelayBackupTest, ADialByEndpointIdGetsAPathToARelayKnownBefore) {
  start();
  send(ResolveRemote{{relay_url()}, nullptr});
  run();
  auto conn = dial_going_direct();
  relay_path_is_a_backup(*conn);
}

TEST_F(RelayBackupTest, ADialByEndpointIdGetsAPathToARelayLearntAfter) {
  start();
  auto conn = dial_going_direct();
  EXPECT_TRUE(conn->opens.empty());
  send(ResolveRemote{{relay_url()}, nullptr});
  run();
  relay_path_is_a_backup(*conn);
}

// When the direct path of a dialled connection dies, the connection falls back on the relay: a
// relay path that went meanwhile is opened again, and a relay that was not known when the dial
// found the remote (its record named none yet) is looked up. A path closed as surplus, or one
// that failed its validation, is no reason to.
struct FallBackCase {
  const char* name;
  quic::PathAbandonReason::Kind reason;
  bool relay_known;  // the relay was known at the dial; its path has gone since
  bool falls_back;
};

void PrintTo(const FallBackCase& c, std::ostream* os) { *os << c.name; }

class RelayFallBackTest : public RelayBackupTest, public ::testing::WithParamInterface<FallBackCase> {};

TEST_P(RelayFallBackTest, ADirectPathThatDiesLeavesTheConnectionARelayPath) {
  using Kind = quic::PathAbandonReason::Kind;
  const auto& c = GetParam();
  auto service = std::make_shared<ScriptedLookup>();
  ctx.address_lookup->add(service);
  start();
  if (c.relay_known) {
    send(ResolveRemote{{relay_url()}, nullptr});
    run();
  }
  auto conn = dial_going_direct();
  if (c.relay_known) {
    ASSERT_EQ(conn->opens.size(), 1u);
    established(*conn, 2, relay_mapped(), 3ms);
    conn->path_list.pop_back();
    conn->events_tx.send(
        quic::PathEvent{quic::PathEvent::Kind::Abandoned, 2, quic::PathAbandonReason{Kind::IdleTimeout, 0}, {}, {}, {}});
    run();
  }
  const auto opened_before = conn->opens.size();
  const int resolves_before = service->resolves;

  std::erase_if(conn->path_list, [](const quic::PathInfo& p) { return p.id == 1; });
  conn->events_tx.send(
      quic::PathEvent{quic::PathEvent::Kind::Abandoned, 1, quic::PathAbandonReason{c.reason, 0}, {}, {}, {}});
  run();
  const bool looks_up = c.falls_back && !c.relay_known;
  ASSERT_EQ(service->resolves, resolves_before + (looks_up ? 1 : 0));
  if (looks_up) {
    service->producers.back().yield(
        AddressLookupItem{EndpointInfo{remote_id(), EndpointData{{relay_url()}, std::nullopt}}, "beacon"});
    run();
  }
  // (The selection opens its dead direct path again too; that is not counted here.)
  const auto relay_opens = std::count_if(conn->opens.begin() + static_cast<std::ptrdiff_t>(opened_before),
                                         conn->opens.end(), [&](const auto& o) { return o.first == relay_mapped(); });
  EXPECT_EQ(relay_opens, c.falls_back ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayFallBackTest,
    ::testing::Values(FallBackCase{"SilentWithTheRelayUnknown", quic::PathAbandonReason::Kind::IdleTimeout, false, true},
                      FallBackCase{"LocalAddressGoneWithTheRelayUnknown", quic::PathAbandonReason::Kind::Unusable, false, true},
                      FallBackCase{"SilentWithTheRelayPathGone", quic::PathAbandonReason::Kind::IdleTimeout, true, true},
                      FallBackCase{"ClosedAsSurplus", quic::PathAbandonReason::Kind::ApplicationClosed, false, false},
                      FallBackCase{"NeverValidated", quic::PathAbandonReason::Kind::ValidationFailed, false, false}),
    [](const ::testing::TestParamInfo<FallBackCase>& p) { return std::string(p.param.name); });

TEST_F(RemoteStateActorTest, AnOpeningRefusedForLackOfPathsIsQueuedOnceAndRetriedEvery333Ms) {
  start();
  send(ResolveRemote{{relay_url()}, nullptr});
  run();
  const auto relay_opens = [this](const ScriptedConnection& c) {
    return std::count_if(c.opens.begin(), c.opens.end(), [&](const auto& o) { return o.first == relay_mapped(); });
  };
  auto a = client(1, "10.0.0.1");
  a->open_refusals[relay_mapped()] = quic::PathError::MaxPathsReached;
  add(a);
  advance(100ms);
  auto b = client(2, "10.0.0.2");
  b->open_refusals[relay_mapped()] = quic::PathError::IdsExhausted;
  add(b);  // refused again: still queued once, the retry 333 ms from now
  EXPECT_EQ(relay_opens(*a), 1);
  EXPECT_EQ(relay_opens(*b), 1);
  advance(333ms - 1ns);
  EXPECT_EQ(relay_opens(*a), 1);
  advance(1ns);
  EXPECT_EQ(relay_opens(*a), 2);  // once on every live connection
  EXPECT_EQ(relay_opens(*b), 2);
  // Another failure is final; an open that goes ahead is not retried either.
  a->open_refusals[relay_mapped()] = quic::PathError::ValidationFailed;
  b->open_refusals.erase(relay_mapped());
  advance(333ms);
  EXPECT_EQ(relay_opens(*a), 3);
  EXPECT_EQ(relay_opens(*b), 3);
  advance(333ms);
  advance(10s);
  EXPECT_EQ(relay_opens(*a), 3);
  EXPECT_EQ(relay_opens(*b), 3);
}

TEST_F(RemoteStateActorTest, OpeningFollowsTheFamilyOfTheFirstPath) {
  start();
  send(ResolveRemote{{relay_url()}, nullptr});
  run();
  auto v6 = client(1, "2001:db8::1");
  auto v4 = std::make_shared<ScriptedConnection>(2, quic::Side::Client);
  v4->add_path(0, addr4("10.0.0.1"), 20ms);
  add(v6);
  add(v4);
  // Neither the relay path nor the selected IPv6 path can go on the IPv4 connection.
  EXPECT_TRUE(v4->opens.empty());
  // Once the IPv4 address is selected, the IPv6 connection opens it as ::ffff:10.0.0.1.
  v6->stats[0].rtt = 90ms;
  established(*v6, 1, relay_mapped(), 1ms);
  const bool mapped_v4 = std::any_of(v6->opens.begin(), v6->opens.end(), [](const auto& o) {
    return o.first == addr("::ffff:10.0.0.1") && o.second == quic::PathStatus::Available;
  });
  EXPECT_TRUE(mapped_v4);
}

TEST_F(RemoteStateActorTest, HolePunching) {
  start();
  local_tx.send({DirectAddr{sa("198.51.100.1:1"), DirectAddrType::Local}});
  run();
  auto server = std::make_shared<ScriptedConnection>(1, quic::Side::Server);
  server->add_path(0, addr("10.0.0.1"));
  add(server);
  EXPECT_EQ(server->rounds, 0);  // the accepting side never starts a round

  auto later = client(9, "10.0.0.9");
  later->remote_candidates = {addr("::ffff:192.0.2.1")};
  add(later);
  EXPECT_EQ(later->rounds, 1);
  EXPECT_EQ(later->candidates, (std::vector<quic::Address>{addr4("198.51.100.1", 1)}));  // advertised first

  // A lower connection id added later takes over; its candidates equal the last round's (the
  // mapped address was stored as 192.0.2.1:7), so it waits for the 5 s mark, to the nanosecond.
  auto lower = client(3, "10.0.0.3");
  lower->remote_candidates = {addr4("192.0.2.1")};
  advance(1s);
  add(lower);
  advance(4s - 1ns);
  EXPECT_EQ(lower->rounds, 0);
  advance(1ns);
  EXPECT_EQ(lower->rounds, 1);
  EXPECT_EQ(later->rounds, 1);

  // A peer that advertises one more candidate gets a round at once.
  advance(1s);
  lower->remote_candidates.push_back(addr4("192.0.2.2"));
  lower->punch_tx.send(1);
  run();
  EXPECT_EQ(lower->rounds, 2);

  // No advertised address yet: retried every 100 ms until a round starts.
  lower->round_error = quic::NatTraversalError::NotEnoughAddresses;
  advance(5s);
  const int attempts = lower->round_attempts;
  lower->punch_tx.send(2);
  run();
  for (int i = 0; i < 3; ++i) advance(100ms);
  EXPECT_EQ(lower->round_attempts, attempts + 4);
  EXPECT_EQ(lower->rounds, 2);
  lower->round_error.reset();
  advance(100ms - 1ns);
  EXPECT_EQ(lower->rounds, 2);
  advance(1ns);
  EXPECT_EQ(lower->rounds, 3);
  advance(10s);
  EXPECT_EQ(lower->rounds, 3);  // no further trigger, no further round
}

TEST_F(RemoteStateActorTest, TheDirectPathCheckPunchesUnlessEveryConnectionHasAFastDirectPath) {
  struct Case {
    const char* what;
    std::optional<std::chrono::nanoseconds> rtt;  // of the only direct path; none: relay only
    bool second_dead;
    int punches;
  };
  const Case cases[] = {
      {"exactly 10 ms", 10ms, false, 0},
      {"10.000001 ms", 10'000'001ns, false, 1},
      {"relay only", std::nullopt, false, 1},
      {"5 ms and a dead connection", 5ms, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::tie(inbox, inbox_rx) = runtime::channel<RemoteStateMessage>(kRemoteStateInboxCapacity);
    token = runtime::CancellationToken();
    start();
    run();
    std::shared_ptr<ScriptedConnection> conn;
    if (c.rtt) {
      conn = client(1, "10.0.0.1", *c.rtt);
    } else {
      conn = std::make_shared<ScriptedConnection>(1, quic::Side::Client);
      conn->add_path(0, relay_mapped(), 1ms);
    }
    conn->remote_candidates = {addr("192.0.2.1")};
    add(conn);  // punches at once
    if (c.second_dead) {
      auto dead = std::make_shared<ScriptedConnection>(5, quic::Side::Server);
      dead->add_path(0, addr("10.0.0.5"), 1ms);
      add(dead);  // punches 5 s after the first round
      dead->is_alive = false;
    }
    advance(10s);
    advance(50s - 1ns);
    const int before = conn->rounds;
    advance(1ns);  // the check
    EXPECT_EQ(conn->rounds - before, c.punches);
    token.cancel();
    run();
  }
}

TEST_F(RemoteStateActorTest, AMinorNetworkChangeOnlyPingsAMajorOneAlsoPunches) {
  start();
  auto conn = client(1);
  conn->remote_candidates = {addr("192.0.2.1")};
  add(conn);
  established(*conn, 1, addr("10.0.0.2"), 30ms);
  advance(5s);  // the round the first check deferred
  advance(5s);
  const int rounds = conn->rounds;
  conn->pings.clear();  // those of the check before the surplus path closed
  send(NetworkChange{false});
  run();
  EXPECT_EQ(conn->pings, (std::vector<quic::PathId>{0, 1}));
  EXPECT_EQ(conn->rounds, rounds);
  send(NetworkChange{true});
  run();
  EXPECT_EQ(conn->pings.size(), 4u);
  EXPECT_EQ(conn->rounds, rounds + 1);
}

TEST_F(RemoteStateActorTest, ClosingConnectionsAndReplacingOne) {
  start();
  auto a = client(1, "10.0.0.1", 5ms);
  auto b = client(2, "10.0.0.2", 50ms);
  const auto wa = add(a);
  const auto wb = add(b);
  EXPECT_EQ(wa.selected_path_kind(), PathKind::Direct);
  // The same connection id again replaces the entry: the first watcher reports closed.
  const auto wa2 = add(a);
  EXPECT_TRUE(wa.is_closed());
  EXPECT_FALSE(wa2.is_closed());
  b->close_now({{0, quic::PathStats{}}});
  run();
  EXPECT_TRUE(wb.is_closed());
  // One of two closed: the selection stays; it is applied to a newly added connection.
  auto c = client(3, "10.0.0.3", 60ms);
  add(c);
  EXPECT_TRUE(std::any_of(c->opens.begin(), c->opens.end(), [](const auto& o) {
    return o.first == addr("10.0.0.1") && o.second == quic::PathStatus::Available;
  }));
}

// A dial while a path is selected pings it. Connections that answer on it keep the selection;
// when none has heard anything on it a second later (their remote restarted elsewhere; what
// their relay path brings does not count), the selection is dropped, the addresses are looked
// up again, and a new connection punches and selects its own path while the silent one is
// passed over until it hears on that path again.
TEST_F(RemoteStateActorTest, ADialDropsASelectedPathWhoseConnectionsHearNothing) {
  auto service = std::make_shared<ScriptedLookup>();
  ctx.address_lookup->add(service);
  start();
  auto old = client(1, "10.0.0.1", 5ms);
  old->stats[0].received_packets = 10;
  add(old);
  established(*old, 1, relay_mapped(), 30ms);
  ASSERT_EQ(old->statuses.at(0), quic::PathStatus::Available);
  auto dial = [&] {
    auto [tx, rx] = runtime::oneshot<ResolveResult>();
    send(ResolveRemote{{}, std::make_shared<ResolveReply>(std::move(tx))});
    run();
    EXPECT_TRUE(runtime::block_on(io_, rx.recv()).has_value());  // a known address answers at once
  };

  // Answered: the selection holds and nothing is looked up.
  dial();
  EXPECT_EQ(old->pings, (std::vector<quic::PathId>{0}));
  old->receive(0, 1);
  run();
  advance(1s);
  EXPECT_EQ(service->resolves, 0);
  EXPECT_EQ(old->statuses.at(0), quic::PathStatus::Available);

  // Silent: dropped at the second, not before.
  dial();
  EXPECT_EQ(old->pings.size(), 2u);
  old->stats[1].received_packets = 50;
  advance(999ms);
  EXPECT_EQ(service->resolves, 0);
  advance(1ms);
  EXPECT_EQ(service->resolves, 1);
  EXPECT_EQ(old->statuses.at(0), quic::PathStatus::Backup);
  const int old_rounds = old->rounds;

  // The new connection punches (not the silent one, although its id is lower) and its own path
  // is selected over the silent one's faster path.
  auto fresh = std::make_shared<ScriptedConnection>(2, quic::Side::Client);
  fresh->add_path(0, ctx.mapped_addrs.endpoint_mapped_addr(remote_id()).socket_addr(), 1ms);
  fresh->remote_candidates = {addr("10.0.0.9")};
  const auto watcher = add(fresh);
  EXPECT_EQ(fresh->rounds, 1);
  EXPECT_EQ(old->rounds, old_rounds);
  established(*fresh, 1, addr("10.0.0.9"), 8ms);
  EXPECT_EQ(fresh->statuses.at(1), quic::PathStatus::Available);
  EXPECT_EQ(watcher.state().selected, 1u);
  EXPECT_EQ(old->statuses.at(0), quic::PathStatus::Backup);

  // Once the old connection hears from its remote again it takes part: its path, now faster by
  // more than the switching margin, wins the next selection.
  old->stats[0].received_packets = 12;
  old->stats[0].rtt = 1ms;
  established(*fresh, 2, relay_mapped(), 30ms);
  EXPECT_EQ(old->statuses.at(0), quic::PathStatus::Available);
}

// A new direct path that the selector ranks no better than the selected one is surplus, but it
// closes only once a check of the selected path heard that path answer (as the answer arrives,
// not only when the check is due): the path kept may be the one that died (the remote's address
// was replaced), the new one the way to its new address.
// A selected path that stays quiet while the new one hears is passed over: selection moves to
// the new path and closes the quiet one. While a check hears nothing anywhere, the next one
// follows and the surplus path stays.
TEST_F(RemoteStateActorTest, ASurplusDirectPathClosesOnlyOnceTheSelectedPathAnswers) {
  struct Case {
    const char* what;
    int silent_checks;             // checks that hear nothing before the one that does
    std::uint64_t selected_hears;  // packets the selected path receives during that one
    std::uint64_t new_hears;       // and the new path
    quic::PathId closed;           // the path closed with 62 at its end
    quic::PathId selected;         // then
  };
  const Case cases[] = {
      {"the selected path answers", 0, 1, 40, 1, 0},
      {"the selected path stays quiet while the new one hears", 0, 0, 40, 0, 1},
      {"nothing answers, then the new path hears", 2, 0, 1, 0, 1},
      {"nothing answers, then the selected path does", 1, 1, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::tie(inbox, inbox_rx) = runtime::channel<RemoteStateMessage>(kRemoteStateInboxCapacity);
    token = runtime::CancellationToken();
    auto service = std::make_shared<ScriptedLookup>();
    ctx.address_lookup = std::make_shared<AddressLookupServices>(nullptr);
    ctx.address_lookup->add(service);
    start();
    auto conn = client(1, "10.0.0.1", 2ms);
    conn->stats[0].received_packets = 500;
    const auto watcher = add(conn);
    ASSERT_EQ(conn->statuses.at(0), quic::PathStatus::Available);
    // Validated (its answer received): not 5 ms better, so the selection is kept.
    conn->add_path(1, addr("10.0.0.2"), 3ms);
    conn->stats[1].received_packets = 1;
    conn->events_tx.send(quic::PathEvent{quic::PathEvent::Kind::Established, 1, {}, {}, {}, {}});
    run();
    EXPECT_TRUE(conn->closed_paths.empty());
    EXPECT_EQ(conn->statuses.at(1), quic::PathStatus::Backup);
    EXPECT_EQ(conn->pings, (std::vector<quic::PathId>{0, 1}));
    for (int i = 0; i < c.silent_checks; ++i) {
      advance(1s);
      EXPECT_TRUE(conn->closed_paths.empty());
      EXPECT_EQ(conn->pings.size(), 2u * (i + 2));  // checked again
    }
    conn->receive(1, c.new_hears);
    conn->receive(0, c.selected_hears);
    run();
    // An answer on the selected path ends the check as it arrives; without one the check ends
    // when due, a second after it began.
    if (c.selected_hears == 0) {
      EXPECT_TRUE(conn->closed_paths.empty());
      advance(999ms);
      EXPECT_TRUE(conn->closed_paths.empty());
      advance(1ms);
    }
    EXPECT_EQ(conn->closed_paths, (std::vector<std::pair<quic::PathId, std::uint64_t>>{{c.closed, 62}}));
    EXPECT_EQ(conn->statuses.at(c.selected), quic::PathStatus::Available);
    EXPECT_EQ(watcher.state().selected, c.selected);
    EXPECT_EQ(service->resolves, 0);  // the remote is where it was or where the new path goes
    // The closed path's abandonment changes nothing more, and no check follows.
    std::erase_if(conn->path_list, [&](const quic::PathInfo& p) { return p.id == c.closed; });
    conn->events_tx.send(quic::PathEvent{quic::PathEvent::Kind::Abandoned, c.closed, {}, {}, {}, {}});
    run();
    const auto pings = conn->pings.size();
    advance(5s);
    EXPECT_EQ(conn->closed_paths.size(), 1u);
    EXPECT_EQ(watcher.state().selected, c.selected);
    EXPECT_EQ(conn->pings.size(), pings);
    token.cancel();
    run();
  }
}

// A dial while a surplus path waits for its check starts a check of its own, from what had
// arrived by then: what the earlier check would count may have come before the remote went.
TEST_F(RemoteStateActorTest, ADialDuringTheCheckOfASurplusPathChecksAfresh) {
  auto service = std::make_shared<ScriptedLookup>();
  ctx.address_lookup->add(service);
  start();
  auto conn = client(1, "10.0.0.1", 2ms);
  conn->stats[0].received_packets = 500;
  add(conn);
  established(*conn, 1, addr("10.0.0.2"), 3ms);  // surplus: its check runs
  EXPECT_EQ(conn->pings.size(), 2u);
  advance(500ms);
  conn->stats[0].received_packets = 510;  // the remote's last packets, then it goes
  send(ResolveRemote{{}, nullptr});
  run();
  EXPECT_EQ(conn->pings.size(), 4u);
  advance(500ms);
  EXPECT_EQ(service->resolves, 0);
  advance(500ms);  // a second after the dial nothing has arrived since: looked up again
  EXPECT_EQ(service->resolves, 1);
  EXPECT_EQ(conn->statuses.at(0), quic::PathStatus::Backup);
}

// A check whose connections have all closed by the time it is due has learnt nothing: the
// selection stays while another connection remains.
TEST_F(RemoteStateActorTest, ACheckWhoseConnectionsClosedDropsNothing) {
  auto service = std::make_shared<ScriptedLookup>();
  ctx.address_lookup->add(service);
  start();
  auto checked = client(1, "10.0.0.1", 5ms);
  add(checked);
  auto relayed = std::make_shared<ScriptedConnection>(2, quic::Side::Client);
  relayed->add_path(0, relay_mapped(), 30ms);
  add(relayed);
  send(ResolveRemote{{}, nullptr});
  run();
  EXPECT_EQ(checked->pings, (std::vector<quic::PathId>{0}));
  checked->close_now({{0, quic::PathStats{}}});
  advance(1s);
  EXPECT_EQ(service->resolves, 0);  // a dropped selection would have been looked up again
}

// Without a selected path a datagram goes to every known address of the remote but this
// endpoint's own; with one, to that path alone, though others are open.
TEST_F(RemoteStateActorTest, ADatagramGoesToTheSelectedPathElseToEveryKnownAddressButOurOwn) {
  LoopbackRemote remote(io_, 3);
  local_tx.send({DirectAddr{remote.socket_addr(2), DirectAddrType::Local}});
  start();
  send(ResolveRemote{{remote.socket_addr(0), remote.socket_addr(1), remote.socket_addr(2)}, nullptr});
  send(remote.datagram(short_header(1)));
  run();
  EXPECT_EQ(remote.take(0), Received{short_header(1)});
  EXPECT_EQ(remote.take(1), Received{short_header(1)});
  EXPECT_TRUE(remote.take(2).empty());

  auto conn = std::make_shared<ScriptedConnection>(1, quic::Side::Server);  // the server closes no path
  conn->add_path(0, remote.address(0), 20ms);
  add(conn);
  established(*conn, 1, remote.address(1), 30ms);
  send(remote.datagram(short_header(2)));
  run();
  EXPECT_EQ(remote.take(0), Received{short_header(2)});
  EXPECT_TRUE(remote.take(1).empty());
}

// A connection dialled while the remote's traffic moves from one of its addresses to another:
// the server keeps the handshake on the address it began on, so the handshake's datagrams go on
// reaching that address (and the new one) until it ends; other datagrams follow the traffic, and
// a handshake that begins after the move goes to the new address alone.
TEST_F(RemoteStateActorTest, AHandshakeGoesOnReachingTheAddressItBeganOnWhenTheTrafficMoves) {
  LoopbackRemote remote(io_, 2);
  start();
  auto open = std::make_shared<ScriptedConnection>(1, quic::Side::Client);
  open->add_path(0, remote.address(0), 20ms);
  add(open);  // an open connection's path to address 0 carries the traffic
  send(remote.datagram(long_header(1, 1)));  // a second connection's first Initial
  run();
  EXPECT_EQ(remote.take(0), Received{long_header(1, 1)});
  EXPECT_TRUE(remote.take(1).empty());

  established(*open, 1, remote.address(1), 5ms);  // faster: the traffic moves to address 1
  ASSERT_EQ(open->statuses.at(1), quic::PathStatus::Available);
  send(remote.datagram(long_header(1, 2)));  // the same handshake goes on
  send(remote.datagram(short_header(3)));
  send(remote.datagram(long_header(2, 4)));  // a third connection's handshake begins
  run();
  EXPECT_EQ(remote.take(0), Received{long_header(1, 2)});
  EXPECT_EQ(remote.take(1), (Received{long_header(1, 2), short_header(3), long_header(2, 4)}));

  // A handshake silent for 30 s is forgotten: its next datagram goes where the traffic goes.
  advance(30s);
  send(remote.datagram(long_header(1, 5)));
  run();
  EXPECT_TRUE(remote.take(0).empty());
  EXPECT_EQ(remote.take(1), Received{long_header(1, 5)});
}

TEST_F(RemoteStateActorTest, ResolvingWaitsForTheLookupAndStartsOnlyOne) {
  auto service = std::make_shared<ScriptedLookup>();
  ctx.address_lookup->add(service);
  start();
  auto [tx1, rx1] = runtime::oneshot<ResolveResult>();
  auto [tx2, rx2] = runtime::oneshot<ResolveResult>();
  send(ResolveRemote{{}, std::make_shared<ResolveReply>(std::move(tx1))});
  send(ResolveRemote{{}, std::make_shared<ResolveReply>(std::move(tx2))});
  advance(120s);  // a waiting resolve keeps the actor alive
  EXPECT_FALSE(actor.is_finished());
  EXPECT_EQ(service->resolves, 1);
  // An item for another endpoint changes nothing.
  std::array<std::uint8_t, 32> other{};
  other[0] = 99;
  EndpointData data{{sa("[::ffff:198.51.100.7]:443")}, std::nullopt};
  service->producers[0].yield(AddressLookupItem{EndpointInfo{SecretKey::from_bytes(other).public_key(), data}, "beacon"});
  run();
  auto [tx3, rx3] = runtime::oneshot<RemoteInfoReply>();
  send(RemoteInfo{std::move(tx3)});
  run();
  EXPECT_TRUE(runtime::block_on(io_, rx3.recv()).addrs.empty());
  service->producers[0].yield(AddressLookupItem{EndpointInfo{remote_id(), data}, "beacon"});
  run();
  EXPECT_TRUE(runtime::block_on(io_, rx1.recv()).has_value());
  EXPECT_TRUE(runtime::block_on(io_, rx2.recv()).has_value());
  auto [tx4, rx4] = runtime::oneshot<RemoteInfoReply>();
  send(RemoteInfo{std::move(tx4)});
  run();
  const auto info = runtime::block_on(io_, rx4.recv());
  ASSERT_EQ(info.addrs.size(), 1u);
  EXPECT_EQ(info.addrs[0].addr, TransportAddr(sa("198.51.100.7:443")));
  EXPECT_FALSE(info.addrs[0].open);
}

TEST_F(RemoteStateActorTest, ALookupThatFindsNothingAnswersTheWaitersWithItsError) {
  start();  // no service configured
  auto [tx, rx] = runtime::oneshot<ResolveResult>();
  send(ResolveRemote{{}, std::make_shared<ResolveReply>(std::move(tx))});
  run();
  const auto r = runtime::block_on(io_, rx.recv());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AddressLookupErrc::NoServiceConfigured);
  // Known addresses answer at once.
  auto [tx2, rx2] = runtime::oneshot<ResolveResult>();
  send(ResolveRemote{{sa("10.0.0.1:1")}, std::make_shared<ResolveReply>(std::move(tx2))});
  run();
  EXPECT_TRUE(runtime::block_on(io_, rx2.recv()).has_value());
}

}  // namespace
}  // namespace pellok
