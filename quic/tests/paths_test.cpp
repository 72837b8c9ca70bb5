// Several paths of one connection over loopback: 127.0.0.1 and ::1 lead to the same
// dual-stack server socket, so each is one path of the same connection.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include "../src/packet_size_probe.hpp"
#include "harness.hpp"
#include "quic/path.hpp"
#include "wrapped_socket.hpp"

namespace quic::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

const Address kAnyV6(asio::ip::address_v6::any(), 0);

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits (at most ~5 s) for an event of `kind`, skipping others; nullopt when none came.
boost::asio::awaitable<std::optional<PathEvent>> next_event(runtime::BroadcastReceiver<PathEvent>& r,
                                                            PathEvent::Kind kind) {
  for (int i = 0; i < 500; ++i) {
    while (auto got = r.try_recv()) {
      if (got->has_value() && got->value->kind == kind) co_return *got->value;
      if (got->closed()) co_return std::nullopt;
    }
    co_await sleep_for(10ms);
  }
  co_return std::nullopt;
}

// Advances the clock until the path's validation has ended (at most 2 s of it); true when it
// succeeded.
boost::asio::awaitable<bool> validated(PathOpen& path, runtime::ManualClock& clock) {
  for (int i = 0; i < 400 && !path.poll(); ++i) {
    clock.advance(5ms);
    co_await sleep_for(1ms);
  }
  co_return path.poll() && *path.poll();
}

// Counts into `n` every byte of the first stream the peer opens, until it ends.
boost::asio::awaitable<void> count_received(Connection s, std::shared_ptr<std::size_t> n) {
  auto in = co_await s.accept_bi();
  if (!in) co_return;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (int i = 0; i < 1'000'000; ++i) {
    auto r = co_await in->recv.read_some(buf);
    if (!r || !r.value()) co_return;
    *n += *r.value();
  }
}

// Opens a stream and writes `total` bytes on it in 64 KiB writes, then finishes it.
boost::asio::awaitable<void> write_total(Connection c, std::size_t total) {
  auto st = co_await c.open_bi();
  if (!st) co_return;
  std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    if (!co_await st->send.write_all(chunk)) co_return;
  }
  (void)st->send.finish();
}

// A client socket that sends every datagram for `to` a second time to `copy_to`, as a peer
// that reaches this host over several routes does with packets for no path of their own: the
// copy arrives from another source address.
class MirroringSocket final : public WrappedSocket {
 public:
  explicit MirroringSocket(std::unique_ptr<DatagramSocket> inner) : WrappedSocket(std::move(inner)) {}

  SendStatus try_send(const Transmit& t) override {
    const auto status = inner_->try_send(t);
    if (status == SendStatus::Sent && mirror && unmap(t.destination) == unmap(mirror->first)) {
      Transmit copy = t;
      copy.destination = mirror->second;
      copy.source.reset();
      if (inner_->try_send(copy) == SendStatus::Sent) ++copies;
    }
    return status;
  }

  std::optional<std::pair<Address, Address>> mirror;  // to, copy_to
  std::uint64_t copies = 0;
};

// A socket that drops every datagram it sends to one of `cut`, as a route that died does, and
// every one larger than `narrow`'s size to its address, as a link with a smaller MTU does. With
// `route_unknown` it cannot tell what a route carries, as a socket in front of relays cannot.
class CuttingSocket final : public WrappedSocket {
 public:
  explicit CuttingSocket(std::unique_ptr<DatagramSocket> inner) : WrappedSocket(std::move(inner)) {}

  SendStatus try_send(const Transmit& t) override {
    const bool dropped = std::ranges::any_of(cut, [&](const Address& a) { return unmap(a) == unmap(t.destination); });
    if (dropped) return SendStatus::Sent;
    const std::size_t seg = std::max<std::size_t>(1, t.segment_size.value_or(t.contents.size()));
    if (!narrow || unmap(narrow->first) != unmap(t.destination)) {
      largest_elsewhere = std::max(largest_elsewhere, std::min(seg, t.contents.size()));
      return inner_->try_send(t);
    }
    if (seg <= narrow->second) return inner_->try_send(t);
    for (std::size_t off = 0; off < t.contents.size(); off += seg) {
      const auto part = t.contents.subspan(off, std::min(seg, t.contents.size() - off));
      if (part.size() > narrow->second) {
        ++too_large;
        continue;
      }
      Transmit one = t;
      one.contents = part;
      one.segment_size.reset();
      (void)inner_->try_send(one);
    }
    return SendStatus::Sent;
  }
  std::optional<std::size_t> max_payload_to(const Address& to) const override {
    if (route_unknown) return std::nullopt;
    return inner_->max_payload_to(to);
  }

  std::vector<Address> cut;
  std::optional<std::pair<Address, std::size_t>> narrow;
  bool route_unknown = false;
  std::size_t too_large = 0;          // datagrams dropped for `narrow`
  std::size_t largest_elsewhere = 0;  // the largest datagram sent anywhere else
};

struct TwoPaths : Peers {
  std::uint16_t port = 0;
  std::optional<Connection> client_conn, server_conn;

  MirroringSocket* client_socket = nullptr;
  CuttingSocket* client_cut = nullptr;
  CuttingSocket* server_cut = nullptr;

  // `server_transport`'s paths are `server_paths`.
  explicit TwoPaths(PathConfig server_paths = {}, PathConfig client_paths = {},
                    runtime::ManualClock* manual = nullptr, TransportConfig server_transport = {}) {
    clock = manual;
    TransportConfig st = server_transport;
    st.paths = server_paths;
    auto client_inner = std::make_unique<CuttingSocket>(std::move(UdpSocket::bind(ioc.get_executor(), kAnyV6).value()));
    client_cut = client_inner.get();
    auto client_sock = std::make_unique<MirroringSocket>(std::move(client_inner));
    client_socket = client_sock.get();
    auto server_sock = std::make_unique<CuttingSocket>(std::move(UdpSocket::bind(ioc.get_executor(), kAnyV6).value()));
    server_cut = server_sock.get();
    start(std::move(server_sock), std::move(client_sock), st);
    port = server->local_address()->port();
    client_paths_ = client_paths;
  }
  Address v4() const { return Address(asio::ip::make_address("127.0.0.1"), port); }
  Address v6() const { return Address(asio::ip::make_address("::1"), port); }

  boost::asio::awaitable<void> connect_v4() {
    auto acceptor = [](Endpoint ep, std::optional<Connection>& out) -> boost::asio::awaitable<void> {
      auto in = co_await ep.accept();
      if (!in) co_return;
      auto c = co_await in->accept();
      if (c) out.emplace(std::move(c.value()));
    };
    co_spawn(co_await asio::this_coro::executor, acceptor(*server, server_conn), asio::detached);
    auto o = options();
    o.transport.paths = client_paths_;
    // On a manual clock, time moves a millisecond per real millisecond while connecting.
    auto ticking = std::make_shared<bool>(clock != nullptr);
    if (clock) {
      auto ticker = [](runtime::ManualClock* mc, std::shared_ptr<bool> on) -> boost::asio::awaitable<void> {
        for (int i = 0; i < 5000 && *on; ++i) {
          mc->advance(1ms);
          co_await sleep_for(1ms);
        }
      };
      co_spawn(co_await asio::this_coro::executor, ticker(clock, ticking), asio::detached);
    }
    auto c = co_await client->connect(v4(), o);
    *ticking = false;
    if (!c) throw std::runtime_error("connect: " + c.error().to_string());
    client_conn.emplace(std::move(c.value()));
    for (int i = 0; i < 500 && !server_conn; ++i) co_await sleep_for(2ms);
    if (!server_conn) throw std::runtime_error("the server did not accept");
  }

 private:
  PathConfig client_paths_;
};

TEST(Paths, TwoLoopbackAddressesAreTwoPathsOfOneConnection) {
  TwoPaths t;
  drive(t.ioc, [&]() -> boost::asio::awaitable<void> {
    co_await t.connect_v4();
    auto& client = *t.client_conn;
    auto& server = *t.server_conn;
    EXPECT_TRUE(client.multipath_enabled());
    auto client_events = client.path_events();
    auto server_events = server.path_events();

    auto open = client.open_path(t.v6(), PathStatus::Backup);
    EXPECT_TRUE(open);
    if (!open) co_return;
    EXPECT_EQ(open->id(), 1u);
    EXPECT_TRUE(co_await open->wait());
    auto established = co_await next_event(server_events, PathEvent::Kind::Established);
    EXPECT_TRUE(established);
    if (established) {
      EXPECT_EQ(established->id, 1u);
    }
    EXPECT_EQ(client.paths().size(), 2u);
    EXPECT_EQ(client.path(1)->remote, t.v6());

    // A stream that keeps flowing while the available path moves from 127.0.0.1 to ::1.
    auto bi = co_await client.open_bi();
    EXPECT_TRUE(bi);
    if (!bi) co_return;
    constexpr std::size_t kChunk = 16 * 1024, kChunks = 64;
    std::vector<std::uint8_t> sent;
    auto reader = [](Connection s, std::size_t total, std::vector<std::uint8_t>& got,
                     bool& done) -> boost::asio::awaitable<void> {
      auto peer = co_await s.accept_bi();
      if (!peer) co_return;
      std::vector<std::uint8_t> buf(8192);
      for (int i = 0; i < 100000 && got.size() < total; ++i) {
        auto n = co_await peer->recv.read_some(buf);
        if (!n || !*n) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
      }
      done = true;
    };
    std::vector<std::uint8_t> got;
    bool done = false;
    co_spawn(co_await asio::this_coro::executor, reader(server, kChunk * kChunks, got, done), asio::detached);
    auto before_switch = client.path_stats(1)->sent_packets;
    for (std::size_t i = 0; i < kChunks; ++i) {
      std::vector<std::uint8_t> chunk(kChunk, static_cast<std::uint8_t>(i));
      if (i == kChunks / 2) {
        EXPECT_TRUE(client.set_path_status(1, PathStatus::Available));
        EXPECT_TRUE(client.set_path_status(0, PathStatus::Backup));
      }
      auto w = co_await bi->send.write_all(chunk);
      EXPECT_TRUE(w);
      sent.insert(sent.end(), chunk.begin(), chunk.end());
    }
    for (int i = 0; i < 1000 && !done; ++i) co_await sleep_for(5ms);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_GT(client.path_stats(1)->sent_packets, before_switch + 10);  // traffic moved
    auto remote_status = co_await next_event(server_events, PathEvent::Kind::RemoteStatus);
    EXPECT_TRUE(remote_status);

    // Both paths have their own round-trip time, measured: path 0, which no challenge measured,
    // by the acknowledgements of what it carried. A measured figure has a smallest sample and is
    // no longer the initial estimate, whatever this machine's speed made the samples.
    for (PathId id : {0u, 1u}) {
      auto s = client.path_stats(id);
      EXPECT_TRUE(s);
      if (s) {
        EXPECT_GT(s->rtt.count(), 0) << id;
        EXPECT_GT(s->rtt_samples, 1u) << id;
        EXPECT_GT(s->min_rtt.count(), 0) << id;
        EXPECT_GE(s->rtt, s->min_rtt) << id;
        EXPECT_NE(s->rtt, TransportConfig{}.initial_rtt) << id;
      }
    }

    // Closing the first path: the peer sees it abandoned with the code; its statistics
    // stay readable.
    EXPECT_TRUE(client.close_path(0, 62));
    auto abandoned = co_await next_event(server_events, PathEvent::Kind::Abandoned);
    EXPECT_TRUE(abandoned);
    if (abandoned) {
      EXPECT_EQ(abandoned->id, 0u);
      EXPECT_EQ(abandoned->reason->kind, PathAbandonReason::Kind::PeerClosed);
      EXPECT_EQ(abandoned->reason->code, 62u);
    }
    EXPECT_TRUE(client.path_stats(0));
    EXPECT_EQ(client.close_path(1, 62).error(), PathError::LastPath);

    // The connection still works over ::1 alone.
    EXPECT_TRUE(client.send_datagram(std::vector<std::uint8_t>{1, 2, 3}));
    auto dg = co_await server.read_datagram();
    EXPECT_TRUE(dg);
    if (dg) {
      EXPECT_EQ(dg.value(), (std::vector<std::uint8_t>{1, 2, 3}));
    }
    (void)client_events;
  }());
}

// A wait for a path's next packet ends at once when the path has received more than the wait
// saw, else with the next packet the path receives, and with the connection's close.
TEST(Paths, AWaitForAPathsNextPacketEndsWithItOrWithTheClose) {
  TwoPaths t;
  drive(t.ioc, [&]() -> boost::asio::awaitable<void> {
    co_await t.connect_v4();
    auto& client = *t.client_conn;
    auto& server = *t.server_conn;
    const auto ex = co_await asio::this_coro::executor;
    co_await client.received_beyond(0, 0);  // the handshake came on path 0

    auto wait = [](Connection c, std::uint64_t seen, bool& ended) -> boost::asio::awaitable<void> {
      co_await c.received_beyond(0, seen);
      ended = true;
    };
    bool heard = false;
    const auto seen = client.path_stats(0)->received_packets;
    co_spawn(ex, wait(client, seen, heard), asio::detached);
    EXPECT_TRUE(server.ping_path(0));
    for (int i = 0; i < 1000 && !heard; ++i) co_await sleep_for(2ms);
    EXPECT_TRUE(heard);
    EXPECT_GT(client.path_stats(0)->received_packets, seen);

    bool closed = false;
    co_spawn(ex, wait(client, client.path_stats(0)->received_packets + 1'000'000, closed), asio::detached);
    co_await sleep_for(2ms);
    EXPECT_FALSE(closed);
    client.close(0, "done");
    for (int i = 0; i < 1000 && !closed; ++i) co_await sleep_for(2ms);
    EXPECT_TRUE(closed);
  }());
}

// The server's path stays where the client's packets first come from when copies of them
// also arrive from another of the client's addresses (each copy a little later), and its
// traffic stays there too; only the client's newest packets could move it.
TEST(Paths, CopiesOfTheClientsPacketsFromAnotherAddressDoNotMoveTheServersPath) {
  TwoPaths t;
  drive(t.ioc, [&]() -> boost::asio::awaitable<void> {
    co_await t.connect_v4();
    auto& client = *t.client_conn;
    auto& server = *t.server_conn;
    EXPECT_TRUE(server.multipath_enabled());
    const Address client_v4(asio::ip::make_address("127.0.0.1"), t.client->local_address()->port());
    const Address client_v6(asio::ip::make_address("::1"), client_v4.port());
    EXPECT_TRUE(server.path(0));
    if (!server.path(0)) co_return;
    EXPECT_EQ(unmap(server.path(0)->remote), client_v4);

    t.client_socket->mirror.emplace(t.v4(), t.v6());
    // The reader may outlive this frame (a datagram still on its way): it holds its count.
    auto reader = [](Connection s, std::shared_ptr<int> got) -> boost::asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto dg = co_await s.read_datagram();
        if (!dg) co_return;
        ++*got;
        // Answered, so that acknowledgements and data go both ways.
        (void)s.send_datagram(dg.value());
      }
    };
    auto server_got = std::make_shared<int>(0);
    co_spawn(co_await asio::this_coro::executor, reader(server, server_got), asio::detached);
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(client.send_datagram(std::vector<std::uint8_t>(200, static_cast<std::uint8_t>(i))));
      co_await sleep_for(2ms);
    }
    for (int i = 0; i < 200 && *server_got < 90; ++i) co_await sleep_for(5ms);
    EXPECT_GE(*server_got, 90);
    EXPECT_GT(t.client_socket->copies, 90u);

    const auto paths = server.paths();
    EXPECT_EQ(paths.size(), 1u);
    EXPECT_TRUE(server.path(0));
    if (!server.path(0)) co_return;
    EXPECT_EQ(unmap(server.path(0)->remote), client_v4);
    EXPECT_NE(unmap(server.path(0)->remote), client_v6);
  }());
}

TEST(Paths, TheEndpointTellsEveryConnectionOfANetworkChange) {
  // Only IPv4 is left: the ::1 path goes, the 127.0.0.1 one stays.
  struct OnlyV4 : NetworkHint {
    bool is_path_usable(const Address& remote, const std::optional<asio::ip::address>&) const override {
      return unmap(remote).address().is_v4();
    }
  };
  TwoPaths t;
  drive(t.ioc, [&]() -> boost::asio::awaitable<void> {
    co_await t.connect_v4();
    auto open = t.client_conn->open_path(t.v6(), PathStatus::Backup);
    EXPECT_TRUE(open);
    if (!open) co_return;
    EXPECT_TRUE(co_await open->wait());
    EXPECT_EQ(t.client_conn->paths().size(), 2u);
    t.client->network_changed(nullptr);  // no hint: nothing happens
    EXPECT_EQ(t.client_conn->paths().size(), 2u);
    t.client->network_changed(std::make_shared<OnlyV4>());
    for (int i = 0; i < 200 && t.client_conn->paths().size() != 1; ++i) co_await sleep_for(5ms);
    EXPECT_EQ(t.client_conn->paths().size(), 1u);
    EXPECT_FALSE(t.client_conn->path(1));
    EXPECT_TRUE(t.client_conn->send_datagram(std::vector<std::uint8_t>{7}));
    auto dg = co_await t.server_conn->read_datagram();
    EXPECT_TRUE(dg);
  }());
}

TEST(Paths, APathWhoseAddressDoesNotAnswerFailsValidation) {
  runtime::ManualClock clock;
  TwoPaths t({}, {}, &clock);
  drive(t.ioc, [&]() -> boost::asio::awaitable<void> {
    co_await t.connect_v4();
    auto silent = UdpSocket::bind(t.ioc.get_executor(), Address(asio::ip::make_address("::1"), 0));
    Address nowhere(asio::ip::make_address("::1"), silent.value()->local_address()->port());
    auto events = t.client_conn->path_events();
    auto open = t.client_conn->open_path(nowhere, PathStatus::Backup);
    EXPECT_TRUE(open);
    if (!open) co_return;
    // Challenges go out every 250 ms of the manual clock, four of them; the path fails once three
    // probe timeouts (about 3 s from the initial round trip) passed without an answer.
    for (int i = 0; i < 400 && !open->poll(); ++i) {
      clock.advance(10ms);
      co_await sleep_for(1ms);
    }
    EXPECT_TRUE(open->poll());
    EXPECT_EQ((co_await open->wait()).error(), PathError::ValidationFailed);
    auto abandoned = co_await next_event(events, PathEvent::Kind::Abandoned);
    EXPECT_TRUE(abandoned);
    if (abandoned) {
      EXPECT_EQ(abandoned->reason->kind, PathAbandonReason::Kind::ValidationFailed);
    }
    EXPECT_EQ(t.client_conn->paths().size(), 1u);
    // The server side never opens paths.
    auto refused = t.server_conn->open_path(t.v6(), PathStatus::Backup);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error(), PathError::ServerSideMayNotOpen);
    }
  }());
}

// The path a connection's traffic goes on dies with a full congestion window in flight, while
// the client keeps challenging addresses that never answer (an owner trying its other direct
// addresses). Once traffic moved to the second path, the transfer goes on there: each probe
// timeout sends a probe where traffic goes, so the peer's acknowledgement of it shows the
// window's packets lost, rather than every probe leaving with a challenge for the silent
// addresses and the window staying full until the connection times out.
TEST(Paths, AWindowLostWithItsPathIsRecoveredOnTheNextWhileSilentAddressesAreChallenged) {
  runtime::ManualClock clock;
  // The server's credit never holds the client back: what does is its congestion window.
  TransportConfig server_transport;
  server_transport.stream_receive_window = 64 << 20;
  TwoPaths t({}, {}, &clock, server_transport);
  drive(t.ioc, [&]() -> boost::asio::awaitable<void> {
    co_await t.connect_v4();
    auto& client = *t.client_conn;
    auto& server = *t.server_conn;
    const auto ex = co_await asio::this_coro::executor;
    auto second = client.open_path(t.v6(), PathStatus::Backup);
    EXPECT_TRUE(second);
    if (!second) co_return;
    EXPECT_TRUE(co_await validated(*second, clock));

    constexpr std::size_t kTotal = 8 << 20, kEarly = 64 << 10;
    auto got = std::make_shared<std::size_t>(0);
    co_spawn(ex, count_received(server, got), asio::detached);
    co_spawn(ex, write_total(client, kTotal), asio::detached);
    // The cut comes early, while the window is still smaller than what the writer keeps queued.
    for (int i = 0; i < 20'000 && *got < kEarly; ++i) {
      clock.advance(1ms);
      co_await sleep_for(1ms);
    }
    EXPECT_GE(*got, kEarly);

    // The first path dies both ways; three addresses of the server that never answer are
    // challenged as new paths every 100 ms (opened again whenever they failed).
    const Address client_v4(asio::ip::make_address("127.0.0.1"), t.client->local_address()->port());
    t.client_cut->cut = {t.v4()};
    t.server_cut->cut = {client_v4};
    std::vector<Address> silent;
    for (std::uint16_t port : {9, 10, 11}) silent.emplace_back(asio::ip::make_address("::1"), port);
    t.client_cut->cut.insert(t.client_cut->cut.end(), silent.begin(), silent.end());
    for (int i = 0; i < 6'000 && *got < kTotal; ++i) {
      for (std::size_t k = 0; i % 10 == 0 && k < silent.size(); ++k) {
        const auto paths = client.paths();
        const auto p = std::ranges::find_if(paths, [&](const PathInfo& q) { return unmap(q.remote) == silent[k]; });
        if (p == paths.end()) {
          (void)client.open_path(silent[k], PathStatus::Backup);
        } else {
          (void)client.ping_path(p->id);
        }
      }
      clock.advance(10ms);
      co_await sleep_for(1ms);
    }
    EXPECT_EQ(*got, kTotal);
    EXPECT_FALSE(client.path(0));  // traffic left the dead path
  }());
}

// Where the socket cannot tell what a route carries, each path learns its own packet size: the
// connection's packets grow on a path that carries large ones, and when that path dies
// mid-transfer the packets that go on the other path, which carries less, are cut to its size
// at once. Nothing is lost, and only that path's probes were ever too large for it.
TEST(Paths, TrafficMovingToAPathThatCarriesLessIsCutToItsPacketSizeAtOnce) {
  runtime::ManualClock clock;
  TransportConfig server_transport;
  server_transport.stream_receive_window = 64 << 20;
  TwoPaths t({}, {}, &clock, server_transport);
  t.client_cut->route_unknown = true;
  t.server_cut->route_unknown = true;
  constexpr std::size_t kNarrow = 1280;
  t.client_cut->narrow = {t.v6(), kNarrow};
  drive(t.ioc, [&]() -> boost::asio::awaitable<void> {
    co_await t.connect_v4();
    auto& client = *t.client_conn;
    auto& server = *t.server_conn;
    const auto ex = co_await asio::this_coro::executor;
    auto second = client.open_path(t.v6(), PathStatus::Backup);
    EXPECT_TRUE(second);
    if (!second) co_return;
    EXPECT_TRUE(co_await validated(*second, clock));

    constexpr std::size_t kTotal = 8 << 20, kEarly = 1 << 20;
    auto got = std::make_shared<std::size_t>(0);
    co_spawn(ex, count_received(server, got), asio::detached);
    co_spawn(ex, write_total(client, kTotal), asio::detached);
    for (int i = 0; i < 20'000 && *got < kEarly; ++i) {
      clock.advance(1ms);
      co_await sleep_for(1ms);
    }
    EXPECT_GE(*got, kEarly);
    // The first path grew past what the second carries.
    EXPECT_GT(t.client_cut->largest_elsewhere, 4 * kNarrow);
    // The second path's probes of sizes above its own, three of each, were all it dropped.
    const std::size_t probes = t.client_cut->too_large;
    EXPECT_LE(probes, 6 * detail::PacketSizeProbe::kTriesPerSize);

    // The first path dies both ways in the middle of the transfer.
    const Address client_v4(asio::ip::make_address("127.0.0.1"), t.client->local_address()->port());
    t.client_cut->cut = {t.v4()};
    t.server_cut->cut = {client_v4};
    for (int i = 0; i < 6'000 && *got < kTotal; ++i) {
      clock.advance(10ms);
      co_await sleep_for(1ms);
    }
    EXPECT_EQ(*got, kTotal);
    EXPECT_FALSE(client.path(0));  // traffic left the dead path
    EXPECT_LE(t.client_cut->too_large, std::max<std::size_t>(probes, 6 * detail::PacketSizeProbe::kTriesPerSize));
  }());
}

TEST(Paths, WithoutTheExtensionOnOneSideNothingIsNegotiated) {
  PathConfig off;
  off.max_concurrent_paths = 0;
  off.max_nat_addresses = 0;
  TwoPaths t(off);
  drive(t.ioc, [&]() -> boost::asio::awaitable<void> {
    co_await t.connect_v4();
    EXPECT_FALSE(t.client_conn->multipath_enabled());
    EXPECT_FALSE(t.client_conn->nat_traversal_enabled());
    auto open = t.client_conn->open_path(t.v6(), PathStatus::Backup);
    EXPECT_FALSE(open);
    if (!open) {
      EXPECT_EQ(open.error(), PathError::MultipathNotNegotiated);
    }
    auto round = t.client_conn->initiate_nat_traversal_round();
    EXPECT_FALSE(round);
    if (!round) {
      EXPECT_EQ(round.error(), NatTraversalError::NotNegotiated);
    }
    // Datagrams still work.
    EXPECT_TRUE(t.client_conn->send_datagram(std::vector<std::uint8_t>{9}));
    auto dg = co_await t.server_conn->read_datagram();
    EXPECT_TRUE(dg);
  }());
}

TEST(Paths, TheServerReportsTheAddressItSeesTheClientUnder) {
  PathConfig reports;
  reports.send_observed_address_reports = true;
  PathConfig wants;
  wants.receive_observed_address_reports = true;
  TwoPaths t(reports, wants);
  drive(t.ioc, [&]() -> boost::asio::awaitable<void> {
    co_await t.connect_v4();
    EXPECT_TRUE(t.client_conn->observed_address_reports_enabled());
    auto feed = t.client_conn->observed_addresses();
    std::optional<ObservedAddress> seen = t.client_conn->last_observed_address();
    for (int i = 0; i < 500 && !seen; ++i) {
      if (auto r = feed.try_recv(); r && r->has_value()) seen = *r->value;
      if (!seen) co_await sleep_for(5ms);
    }
    EXPECT_TRUE(seen);
    if (!seen) co_return;
    Address expected(asio::ip::make_address("127.0.0.1"), t.client->local_address()->port());
    EXPECT_EQ(seen->address, expected);
    EXPECT_EQ(seen->path, 0u);
    // The server did not ask: the client sends it none.
    EXPECT_FALSE(t.server_conn->observed_address_reports_enabled());
    // When the connection closes, the feed ends.
    t.server_conn->close(0, "done");
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      while (auto r = feed.try_recv()) {
        if (r->closed()) {
          ended = true;
          break;
        }
      }
      if (!ended) co_await sleep_for(5ms);
    }
    EXPECT_TRUE(ended);
  }());
}

}  // namespace
}  // namespace quic::test
