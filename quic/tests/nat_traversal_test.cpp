// NAT traversal between two hosts, each behind its own translator, first connected through a
// datagram forwarder in the middle that stands in for a relay: a round produces a validated
// direct path and the traffic moves to it.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <map>

#include "harness.hpp"
#include "nat_lab.hpp"
#include "quic/path.hpp"

namespace quic::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Waits in real time on the executor of the calling coroutine, so the io_context keeps serving
// both endpoints and the forwarder meanwhile.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// The relay stand-in: datagrams tagged with their sender's letter go to the other letter's
// last known address, tagged with the sender's letter. It also tells where it saw each one.
class Forwarder {
 public:
  explicit Forwarder(asio::ip::udp::socket s) : socket_(std::move(s)) {}
  // The first byte of each datagram names its sender. The loop runs until close() aborts the
  // pending receive; other receive errors and empty datagrams are skipped.
  asio::awaitable<void> run() {
    std::vector<std::uint8_t> buf(65536);
    for (int i = 0; i < 1'000'000; ++i) {
      asio::ip::udp::endpoint from;
      auto [ec, n] =
          co_await socket_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec || n == 0) continue;
      char who = static_cast<char>(buf[0]);
      // Updated with every datagram, so the entry follows a sender whose translated address
      // changes.
      seen_[who] = from;
      if (n == 1) continue;  // a registration
      auto other = seen_.find(who == 'a' ? 'b' : 'a');
      // Until the other side has been heard from there is nowhere to send, and the datagram is
      // lost as on a network.
      if (other == seen_.end()) continue;
      ++forwarded_;
      // The tag stays in front, because MappedSocket::receive() strips it. The count above covers
      // attempts, as a send error is ignored.
      socket_.send_to(asio::buffer(buf.data(), n), other->second, 0, ec);
    }
  }
  // Gives the address as seen from the middle, which is the translator's public address and port,
  // or nothing before the first datagram.
  std::optional<asio::ip::udp::endpoint> seen(char who) const {
    auto it = seen_.find(who);
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }
  std::uint64_t forwarded() const { return forwarded_; }
  void close() { socket_.close(); }

 private:
  asio::ip::udp::socket socket_;
  std::map<char, asio::ip::udp::endpoint> seen_;
  std::uint64_t forwarded_ = 0;
};

// A host's socket: the peer's mapped address is reached through the forwarder; every other
// address directly.
class MappedSocket final : public DatagramSocket {
 public:
  // The forwarder's address is kept in its IPv6 form so that it compares equal to a converted
  // source address in receive().
  MappedSocket(std::unique_ptr<UdpSocket> inner, char self, Address forwarder, Address peer_mapped)
      : inner_(std::move(inner)), self_(self), forwarder_(to_ipv6(forwarder)), peer_(peer_mapped) {}

  // Sends the bare tag. This tells the forwarder where to reach this host and opens the flow in
  // the host's translator, without which the forwarder's datagrams would be dropped there. The
  // server depends on it, since it does not send first.
  void register_with_forwarder() {
    std::uint8_t tag = static_cast<std::uint8_t>(self_);
    Transmit t;
    t.destination = forwarder_;
    t.contents = {&tag, 1};
    inner_->try_send(t);
  }

  asio::awaitable<std::error_code> receive(std::span<std::uint8_t> buffer, RecvMeta& meta) override {
    for (int i = 0; i < 1'000'000; ++i) {
      auto ec = co_await inner_->receive(buffer, meta);
      if (ec) co_return ec;
      // Anything that did not come through the forwarder is direct traffic and keeps its real
      // source and contents.
      if (to_ipv6(meta.source) != forwarder_) co_return ec;
      // A tag with no payload carries no packet, so it is skipped instead of being passed up as an
      // empty datagram.
      if (meta.length < 2) continue;
      // The ranges overlap, hence memmove. A 1201-byte datagram becomes 1200 bytes starting at the
      // front of the buffer.
      std::memmove(buffer.data(), buffer.data() + 1, meta.length - 1);
      meta.length -= 1;
      // The stride has to shrink with the length, or the buffer would be described with the tag
      // still counted.
      meta.stride = meta.length;
      // The endpoint sees the mapped address it dialed or was dialed from, never the forwarder's,
      // so the relayed path looks like an ordinary peer.
      meta.source = peer_;
      co_return ec;
    }
    co_return std::make_error_code(std::errc::operation_canceled);
  }
  // Direct destinations pass straight through. For the mapped peer each segment is framed as a
  // datagram of its own, because the forwarder needs the tag at the front of every one.
  SendStatus try_send(const Transmit& t) override {
    if (to_ipv6(t.destination) != to_ipv6(peer_)) return inner_->try_send(t);
    std::size_t seg = t.segment_size.value_or(t.contents.size());
    for (std::size_t off = 0; off < t.contents.size(); off += seg) {
      auto part = t.contents.subspan(off, std::min(seg, t.contents.size() - off));
      std::vector<std::uint8_t> framed(part.size() + 1);
      framed[0] = static_cast<std::uint8_t>(self_);
      std::memcpy(framed.data() + 1, part.data(), part.size());
      Transmit f;
      f.destination = forwarder_;
      f.contents = framed;
      // Once a segment has gone out the call reports Sent, even though the rest is lost;
      // WouldBlock would make the caller repeat the batch from its start.
      if (inner_->try_send(f) == SendStatus::WouldBlock)
        return off == 0 ? SendStatus::WouldBlock : SendStatus::Sent;
    }
    return SendStatus::Sent;
  }
  asio::awaitable<void> writable() override { return inner_->writable(); }
  std::optional<Address> local_address() const override { return inner_->local_address(); }
  // One segment at a time, since the tag is added per datagram and a batch would not save any
  // calls.
  std::size_t max_transmit_segments() const override { return 1; }
  std::size_t max_receive_segments() const override { return 1; }
  bool may_fragment() const override { return false; }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<UdpSocket> inner_;
  char self_;
  Address forwarder_;
  Address peer_;
};

// These addresses are on no interface in the lab. They mean something only to MappedSocket, which
// turns them into a trip through the forwarder.
const Address kMappedA(asio::ip::make_address("fd15:70a:510b::a"), 12345);
const Address kMappedB(asio::ip::make_address("fd15:70a:510b::b"), 12345);

// Host A is the client and host B the server. They connect over the forwarder, exchange their
// public addresses, run one traversal round, and then switch a bulk transfer to the path it
// opened.
TEST(NatTraversal, ARoundThroughTwoTranslatorsGivesADirectPathAndTrafficMovesToIt) {
  NatLab lab;
  if (!lab.available()) GTEST_SKIP() << "no namespace network: " << lab.why_unavailable();
  Peers p;
  const Address any(asio::ip::address_v6::any(), 0);
  UdpSocketOptions plain{false, false};
  // Only the creation of the socket has to happen inside the namespace; it stays there afterwards,
  // so one io_context can serve all three hosts.
  auto sock_a =
      lab.inside("a", [&] { return std::move(UdpSocket::bind(p.ioc.get_executor(), any, plain).value()); });
  auto sock_b =
      lab.inside("b", [&] { return std::move(UdpSocket::bind(p.ioc.get_executor(), any, plain).value()); });
  auto fwd_sock = lab.inside("m", [&] {
    asio::ip::udp::socket s(p.ioc, asio::ip::udp::v4());
    // Bound to any address, so that port 7000 answers on both of the middle's links.
    s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 7000));
    return s;
  });
  Forwarder forwarder(std::move(fwd_sock));
  co_spawn(p.ioc, forwarder.run(), asio::detached);

  // Each host is given the other's mapped address as its peer, and the middle's address on its own
  // side.
  auto a = std::make_unique<MappedSocket>(std::move(sock_a), 'a',
                                          Address(asio::ip::make_address(NatLab::kMiddleA), 7000), kMappedB);
  auto b = std::make_unique<MappedSocket>(std::move(sock_b), 'b',
                                          Address(asio::ip::make_address(NatLab::kMiddleB), 7000), kMappedA);
  // Done before start() takes the sockets over. The datagrams wait in the forwarder's socket until
  // the loop is driven.
  b->register_with_forwarder();
  a->register_with_forwarder();
  MappedSocket* a_raw = a.get();
  (void)a_raw;
  p.start(std::move(b), std::move(a));

  drive(p.ioc, [&]() -> asio::awaitable<void> {
    // Allows at least a second for both registrations to be read, as the public addresses below
    // come from them.
    for (int i = 0; i < 200 && (!forwarder.seen('a') || !forwarder.seen('b')); ++i) co_await sleep_for(5ms);
    EXPECT_TRUE(forwarder.seen('a') && forwarder.seen('b'));
    // The ASSERT macros use a plain return, which a coroutine does not allow, so the checks here
    // are an EXPECT followed by co_return.
    if (!forwarder.seen('a') || !forwarder.seen('b')) co_return;
    Address public_a = to_ipv6(Address(forwarder.seen('a')->address(), forwarder.seen('a')->port()));
    Address public_b = to_ipv6(Address(forwarder.seen('b')->address(), forwarder.seen('b')->port()));

    std::optional<Connection> server;
    auto acceptor = [](Endpoint ep, std::optional<Connection>& out) -> asio::awaitable<void> {
      auto in = co_await ep.accept();
      if (!in) co_return;
      auto c = co_await in->accept();
      if (c) out.emplace(std::move(c.value()));
    };
    co_spawn(co_await asio::this_coro::executor, acceptor(*p.server, server), asio::detached);
    // Dialing the mapped address sends the handshake through the forwarder, the only way to the
    // server at this point.
    auto dialed = co_await p.client->connect(kMappedB, p.options());
    EXPECT_TRUE(dialed) << (dialed ? "" : dialed.error().to_string());
    if (!dialed) co_return;
    auto client = dialed.value();
    // The client's handshake can complete first, so the server's side gets at least another
    // second.
    for (int i = 0; i < 500 && !server; ++i) co_await sleep_for(2ms);
    EXPECT_TRUE(server);
    if (!server) co_return;
    EXPECT_TRUE(client.nat_traversal_enabled());

    // Each side advertises the public address the forwarder saw it under.
    EXPECT_TRUE(server->add_nat_candidate(public_b));
    EXPECT_TRUE(client.add_nat_candidate(public_a));
    std::vector<Address> remote;
    // The server's candidate has to travel over the connection, so it is polled for until it
    // appears.
    for (int i = 0; i < 500 && remote.empty(); ++i) {
      auto r = client.remote_nat_candidates();
      if (r) remote = *r;
      if (remote.empty()) co_await sleep_for(5ms);
    }
    // Exactly one candidate is expected, in plain IPv4 form, hence the unmap.
    EXPECT_EQ(remote, (std::vector<Address>{unmap(public_b)}));

    // Subscribed before the round starts, so that an Established event raised early in it is not
    // missed.
    auto events = client.path_events();
    auto round = client.initiate_nat_traversal_round();
    EXPECT_TRUE(round);
    std::optional<PathId> direct;
    for (int i = 0; i < 1000 && !direct; ++i) {
      // Empties the queue on each pass, as other events may precede the one sought; entries
      // without a value are passed over.
      while (auto e = events.try_recv()) {
        if (e->has_value() && e->value->kind == PathEvent::Kind::Established) direct = e->value->id;
      }
      if (!direct) co_await sleep_for(5ms);
    }
    EXPECT_TRUE(direct) << "no direct path after the round";
    if (!direct) co_return;
    EXPECT_EQ(client.path(*direct)->remote, unmap(public_b));
    EXPECT_TRUE(client.path(*direct)->validated);

    // Traffic moves to the direct path: the forwarder carries next to nothing of it.
    EXPECT_TRUE(client.set_path_status(*direct, PathStatus::Available));
    // Path 0 is the one the handshake used, through the forwarder. It stays open as a backup.
    EXPECT_TRUE(client.set_path_status(0, PathStatus::Backup));
    // Gives packets still under way on the relayed path time to pass before the counters are read.
    co_await sleep_for(50ms);
    auto relayed_before = forwarder.forwarded();
    // A copy, so that the baseline stays put while the live counters move on.
    const auto direct_before = *client.path_stats(*direct);
    auto bi = co_await client.open_bi();
    EXPECT_TRUE(bi);
    if (!bi) co_return;
    std::vector<std::uint8_t> data(256 * 1024, 7);
    EXPECT_TRUE(co_await bi->send.write_all(data));
    EXPECT_TRUE(bi->send.finish());
    auto peer = co_await server->accept_bi();
    EXPECT_TRUE(peer);
    if (!peer) co_return;
    std::vector<std::uint8_t> got(data.size());
    EXPECT_TRUE(co_await peer->recv.read_exact(got));
    EXPECT_TRUE(got == data);
    // Fewer than ten allows for stray packets on the backup path. The 262,144 bytes of data, at
    // 1200 bytes a packet, would take about 219 datagrams.
    EXPECT_LT(forwarder.forwarded() - relayed_before, 10u);
    // The data went out on the direct path and its acknowledgements came back on it. How many
    // packets carried those is the receiver's and the congestion controller's business.
    EXPECT_GE(client.path_stats(*direct)->sent_bytes, direct_before.sent_bytes + data.size());
    EXPECT_GT(client.path_stats(*direct)->received_packets, direct_before.received_packets);
    // Aborts the forwarder's pending receive, which ends its detached run().
    forwarder.close();
  }());
}

}  // namespace
}  // namespace quic::test
