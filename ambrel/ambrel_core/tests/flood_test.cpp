// The host's accept loop under a flood of connections that never ask for
// anything: many peers on loopback, each its own QUIC endpoint and key, all
// waiting for admission while the engine's (manual) clock stands still; and
// under first flights that never finish their handshake.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "admission.hpp"
#include "coroutine_harness/drive.hpp"
#include "host_connection.hpp"
#include "quic_first_flights/first_flights.hpp"
#include "quic_link.hpp"
#include "quic_peers.hpp"
#include "runtime/task.hpp"
#include "tls/raw_public_key.hpp"

namespace ambrel_core::host {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Any well-formed key: the flood comes from keys nobody knows.
quic::Verifier any_key() {
  return [](std::string_view, std::span<const std::uint8_t> der) { return tls::ed25519_from_spki(der).has_value(); };
}

struct Peer {
  quic::Identity id;
  std::optional<quic::Endpoint> endpoint;
  Key key() const {
    Key k{};
    const auto pk = id.public_key();
    std::copy(pk.begin(), pk.end(), k.begin());
    return k;
  }
};

class FloodTest : public ::testing::Test {
 protected:
  // Above the 40 permits, and small enough for a short flood.
  static constexpr std::size_t kRetryThreshold = 48;

  FloodTest() {
    quic::EndpointConfig hc;
    hc.identity = host_id;
    hc.server = quic::ServerConfig{};
    hc.server->alpn_protocols = {test::QuicPeers::kAlpn, test::QuicPeers::kControlAlpn};
    hc.server->client_verifier = any_key();
    hc.server->retry_threshold = kRetryThreshold;
    hc.clock = &runtime::SystemClock::instance();
    host.emplace(std::move(quic::Endpoint::create(io.get_executor(),
                                                  std::move(quic::UdpSocket::bind(io.get_executor(), loopback).value()),
                                                  hc)
                               .value()));
    serving = runtime::spawn<void>(io.get_executor(), accept_connections(quic_link::next_attempt(*host), ctx));
  }

  ~FloodTest() override {
    serving.abort();
    connections.clear();
    for (auto& p : peers) p->endpoint->close(0, "done");
    host->close(0, "done");
    coroutine_harness::drive_for(io, 20ms);
  }

  Peer& new_peer() {
    auto p = std::make_unique<Peer>();
    p->id = test::quic_identity(static_cast<std::uint8_t>(150 + peers.size()));
    quic::EndpointConfig pc;
    pc.identity = p->id;
    pc.clock = &runtime::SystemClock::instance();
    p->endpoint.emplace(std::move(quic::Endpoint::create(
                                      io.get_executor(),
                                      std::move(quic::UdpSocket::bind(io.get_executor(), loopback).value()), pc)
                                      .value()));
    peers.push_back(std::move(p));
    return *peers.back();
  }

  diagnostics::Result<quic::Connection> dial(Peer& p) {
    quic::ConnectOptions o;
    o.server_name = "host.test";
    o.alpn_protocols = {test::QuicPeers::kAlpn};
    o.verifier = test::accept_only(host_id.public_key());
    return coroutine_harness::drive(io, p.endpoint->connect(*host->local_address(), std::move(o)), 20s);
  }

  std::uint64_t waiting_total() {
    std::lock_guard lock(ctx->waiting_mutex);
    std::uint64_t n = 0;
    for (const auto& [peer, count] : ctx->waiting) n += count;
    return n;
  }

  // Drives the host until `n` connections wait for admission.
  void until_waiting(std::uint64_t n) {
    for (int i = 0; i < 4000 && waiting_total() != n; ++i) coroutine_harness::drive_for(io, 5ms);
    ASSERT_EQ(waiting_total(), n);
  }

  // Dials `count` connections from `p` that stay open and silent.
  void hold(Peer& p, int count) {
    for (int i = 0; i < count; ++i) {
      auto c = dial(p);
      ASSERT_TRUE(c.has_value()) << c.error().to_string();
      connections.push_back(std::move(*c));
    }
  }

  asio::io_context io;
  runtime::ManualClock clock;
  const quic::Address loopback{asio::ip::make_address("127.0.0.1"), 0};
  quic::Identity host_id = test::quic_identity(1);
  std::optional<quic::Endpoint> host;
  std::shared_ptr<EngineCore> core = [this] {
    Key secret{};
    std::copy(host_id.secret_key.data(), host_id.secret_key.data() + 32, secret.begin());
    return std::make_shared<EngineCore>(secret);
  }();
  std::shared_ptr<control::ServeContext> ctx =
      std::make_shared<control::ServeContext>(core, "Host", Ports{22}, clock);
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<quic::Connection> connections;
  runtime::Task<void> serving;
};

TEST_F(FloodTest, WaitingStrangersLeaveRoomOnlyForTheOwnersDevices) {
  // 32 strangers' connections, four per peer, take every regular permit.
  for (int i = 0; i < 8; ++i) hold(new_peer(), 4);
  until_waiting(32);

  // Another stranger gets an overflow permit, which is not for it.
  Peer& stranger = new_peer();
  auto turned_away = dial(stranger);
  ASSERT_TRUE(turned_away.has_value()) << turned_away.error().to_string();
  auto why = coroutine_harness::drive(io, turned_away->closed(), 20s);
  EXPECT_EQ(quic::code_of(why), 7u);
  EXPECT_EQ(quic::reason_of(why), "too many connections waiting");

  // Two devices of the owner take the eight overflow permits and wait.
  Peer& laptop = new_peer();
  Peer& phone = new_peer();
  note_owner_endpoint(*ctx, laptop.key());
  note_owner_endpoint(*ctx, phone.key());
  hold(laptop, 4);
  hold(phone, 4);
  until_waiting(40);

  // With all 40 permits held, the next connection is closed once its handshake
  // has told who it is: only then can a permit be asked for.
  auto refused = dial(stranger);
  ASSERT_TRUE(refused.has_value()) << refused.error().to_string();
  auto refused_why = coroutine_harness::drive(io, refused->closed(), 20s);
  EXPECT_EQ(quic::code_of(refused_why), 7u);
  EXPECT_EQ(waiting_total(), 40u);

  // Once the waiting connections time out, permits are free again.
  clock.advance(10s);
  until_waiting(0);
  auto later = dial(stranger);
  ASSERT_TRUE(later.has_value()) << later.error().to_string();
  connections.push_back(std::move(*later));
  until_waiting(1);
}

TEST_F(FloodTest, FirstFlightsThatNeverFinishTheirHandshakeHoldNoPermit) {
  // More unanswerable first flights than there are permits, and than the
  // transport lets handshake before it asks for proof of the address.
  const std::size_t fakes = kRetryThreshold + 12;
  asio::ip::udp::socket raw(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const asio::ip::udp::endpoint to = quic::unmap(*host->local_address());
  const auto flights = quic_first_flights::real(fakes);
  for (std::size_t i = 0; i < flights.size(); ++i) {
    raw.send_to(asio::buffer(flights[i]), to);
    if (i % 8 == 7) coroutine_harness::drive_for(io, 2ms);
  }
  for (int i = 0; i < 2000 && host->stats().handshakes_in_progress < kRetryThreshold; ++i)
    coroutine_harness::drive_for(io, 5ms);
  ASSERT_GE(host->stats().handshakes_in_progress, kRetryThreshold);
  EXPECT_EQ(waiting_total(), 0u);

  // A device of the owner that never connected before (so no overflow permit
  // is its own) proves its address and is let in to wait for admission.
  Peer& laptop = new_peer();
  hold(laptop, 1);
  EXPECT_GE(host->stats().retries_sent, 1u);
  until_waiting(1);
}

}  // namespace
}  // namespace ambrel_core::host
