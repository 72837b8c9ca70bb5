// The relay in this process, on loopback, its deadlines and its totals on a manual clock: how
// large a request head it takes however the bytes arrive, how many relay connections one client
// address may hold, what it logs of connections, one line each for those it relays and a
// summary for those that failed before, and what it holds for a client that does not read (and
// then breaks the rules). The relay's io_context runs on this thread, driven in short bounded
// steps while the clients' sockets wait.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "coroutine_harness/drive.hpp"
#include "diagnostics/log.hpp"
#include "encoding/text.hpp"
#include "loopback_port/loopback_port.hpp"
#include "pellok_http/ca_roots.hpp"
#include "pellok_relay/client.hpp"
#include "pellok_relay/protos/frame_type.hpp"
#include "pellok_relay/relay_map.hpp"
#include "runtime/clock.hpp"
#include "servers/http_server.hpp"
#include "servers/relay_service.hpp"
#include "test_ca/test_ca.hpp"

namespace servers {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ws = pellok_relay::ws;
namespace protos = pellok_relay::protos;
using Bytes = std::vector<std::uint8_t>;

class RelayServiceTest : public ::testing::Test {
 protected:
  RelayServiceTest() {
    const auto issued = ca.issue({"localhost"}, {"127.0.0.1"});
    credentials = load_credentials(dir.write("chain.pem", issued.chain_pem).string(),
                                   dir.write("key.pem", issued.key_pem).string());
  }
  ~RelayServiceTest() override {
    for (int fd : clients) ::close(fd);
  }

  // A relay with `settings` listening for plain HTTP and HTTPS on free ports of 127.0.0.1.
  void start(RelaySettings settings = {}) {
    relay = std::make_unique<RelayService>(io, std::move(settings));
    http_port = relay->listen({asio::ip::make_address("127.0.0.1"), 0}, nullptr);
    https_port = relay->listen({asio::ip::make_address("127.0.0.1"), 0}, credentials);
  }

  int connect_client(std::uint16_t port) {
    const int fd = loopback_port::connect(port);
    EXPECT_GE(fd, 0) << errno;
    if (fd >= 0) clients.push_back(fd);
    return fd;
  }

  // The relay may close first.
  static void send_text(int fd, const std::string& text) { loopback_port::send_all(fd, text); }

  // What the relay wrote before it ended the connection (a reset ends it too).
  std::string read_to_end(int fd) {
    auto got = loopback_port::read_to_end(fd, [this] { turn(5ms); });
    if (!got.ended) ADD_FAILURE() << "the relay neither answered nor closed";
    return got.bytes;
  }

  // Runs the io_context for `d` (a drive that ended leaves it stopped).
  void turn(std::chrono::milliseconds d) {
    if (io.stopped()) io.restart();
    io.run_for(d);
  }

  // Runs the relay until `done` holds (bounded).
  template <class Done>
  bool run_until(Done done) {
    for (int i = 0; i < 4000; ++i) {
      if (done()) return true;
      turn(2ms);
    }
    return done();
  }

  pellok_relay::RelayClient client_settings(std::string url, std::optional<std::string> token = std::nullopt) {
    return pellok_relay::RelayClient{
        *pellok_relay::RelayUrl::parse(url),
        pellok_http::CaRootsConfig::custom_roots({ca.der()}).client_config().value(),
        std::nullopt,
        std::move(token),
        pellok_relay::StreamDialer{pellok_dns::DnsResolver::create()},
        {},
        std::make_shared<const pellok_relay::SecretKey>(pellok_relay::SecretKey::generate())};
  }

  // A relay connection from a client of its own: the connection, or the dial's report.
  diagnostics::Result<pellok_relay::ConnectedRelay> dial(const pellok_relay::RelayClient& settings) {
    return coroutine_harness::drive(io, pellok_relay::connect(settings), 60s);
  }

  std::string http_url() const { return "http://127.0.0.1:" + std::to_string(http_port) + "/"; }
  std::string https_url() const { return "https://127.0.0.1:" + std::to_string(https_port) + "/"; }

  runtime::ManualClock clock;
  runtime::ScopedClock scoped{clock};
  test_ca::TestCa ca;
  test_ca::TempDir dir;
  std::shared_ptr<const tls::X509ServerCredentials> credentials;
  asio::io_context io;
  std::unique_ptr<RelayService> relay;
  std::uint16_t http_port = 0;
  std::uint16_t https_port = 0;
  std::vector<int> clients;
};

// The relay's own log lines, in order.
std::vector<std::string> relay_lines(const diagnostics::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& e : log.entries())
    if (e.category == "RelayServer") out.push_back(e.message);
  return out;
}

std::string ping_with_head_of(std::size_t size) {
  std::string head = "GET /ping HTTP/1.1\r\nx-pad: ";
  const std::string end = "\r\n\r\n";
  head.append(size - head.size() - end.size(), 'a');
  return head + end;
}

// A datagram that shows whether it arrived as it was sent: its number in its first four bytes,
// then bytes that follow from the number.
protos::OutgoingDatagrams numbered(const pellok_base::EndpointId& to, std::uint32_t number,
                                   std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = i < 4 ? static_cast<std::uint8_t>(number >> (8 * i)) : static_cast<std::uint8_t>(number + i);
  }
  return protos::OutgoingDatagrams{
      to, pellok_relay::Datagrams{std::nullopt, std::nullopt, pellok_relay::SharedBytes(std::move(bytes))}};
}

bool arrived_whole(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return false;
  std::uint32_t number = 0;
  for (std::size_t i = 0; i < 4; ++i) number |= std::uint32_t{bytes[i]} << (8 * i);
  for (std::size_t i = 4; i < bytes.size(); ++i) {
    if (bytes[i] != static_cast<std::uint8_t>(number + i)) return false;
  }
  return true;
}

// What a relay client read up to the relay's close (or the end, or an error).
struct ReadToClose {
  std::size_t datagrams = 0;
  std::size_t altered = 0;  // datagrams whose bytes changed on the way
  std::size_t pongs = 0;    // WebSocket pongs
  std::size_t endpoint_gone = 0;
  std::optional<std::uint16_t> close_code;
  std::string error;  // the WebSocket's or a frame's, when one failed
};

runtime::Awaitable<ReadToClose> read_to_close(pellok_relay::RelayClientConn& conn,
                                              std::size_t stop_after_gone = 0) {
  ReadToClose got;
  pellok_relay::KeyCache keys(16);
  for (;;) {
    auto message = co_await conn.websocket().next();
    if (!message) {
      got.error = message.error().report();
      co_return got;
    }
    if (!*message) co_return got;
    const auto& m = **message;
    if (m.opcode == ws::Opcode::Close) {
      got.close_code = m.close_code;
      co_return got;
    }
    if (m.opcode == ws::Opcode::Pong) ++got.pongs;
    if (m.opcode != ws::Opcode::Binary) continue;
    auto frame = protos::decode(m.payload, conn.version(), &keys);
    if (!frame) {
      got.error = frame.error().report();
      co_return got;
    }
    if (const auto* d = std::get_if<protos::IncomingDatagrams>(&*frame)) {
      ++got.datagrams;
      if (!arrived_whole(d->datagrams.contents.span())) ++got.altered;
    }
    if (std::holds_alternative<protos::EndpointGone>(*frame) && ++got.endpoint_gone == stop_after_gone)
      co_return got;
  }
}

TEST_F(RelayServiceTest, AHeadIsBoundedByItsBytesNotByTheReadsThatBroughtIt) {
  start();
  struct Case {
    std::size_t head_bytes;
    std::size_t piece;  // bytes a write; the relay reads at most 4 KiB at once
    bool answered;
  };
  // 16,384 bytes is the limit; 20,000 in one write ends a read well past it.
  for (const Case c : {Case{1'000, 65'536, true}, Case{16'384, 65'536, true}, Case{16'384, 1'000, true},
                       Case{16'385, 65'536, false}, Case{16'385, 1'000, false}, Case{20'000, 65'536, false}}) {
    SCOPED_TRACE(std::to_string(c.head_bytes) + " in pieces of " + std::to_string(c.piece));
    const int fd = connect_client(http_port);
    const std::string request = ping_with_head_of(c.head_bytes);
    for (std::size_t at = 0; at < request.size(); at += c.piece) {
      send_text(fd, request.substr(at, c.piece));
      turn(1ms);
    }
    const std::string got = read_to_end(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0) == 0, c.answered) << got.substr(0, 40);
  }
}

TEST_F(RelayServiceTest, AConnectionThatGivesWayIsClosedInTheStepItIsIn) {
  RelaySettings settings;
  settings.pending = 2;
  start(settings);
  // Three that have spoken and wait in their request's head (the step never ends here): the
  // oldest gives way to the third, and only it is closed.
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    fds.push_back(connect_client(http_port));
    send_text(fds.back(), "GET /relay HTTP/1.1\r\nhost: 127.0.0.1\r\n");
    ASSERT_TRUE(run_until([&] { return relay->figures().heard == static_cast<std::size_t>(std::min(i + 1, 2)); }));
  }
  EXPECT_EQ(read_to_end(fds[0]), "");
  EXPECT_EQ(relay->figures().failures.gave_way, 1u);
  EXPECT_EQ(relay->figures().pending, 2u);
  for (int i : {1, 2}) {
    char byte = 0;
    EXPECT_LT(::recv(fds[static_cast<std::size_t>(i)], &byte, 1, MSG_DONTWAIT), 0) << i << " was closed";
  }
}

TEST_F(RelayServiceTest, AClientAddressHoldsAtMostItsBoundOfRelayConnections) {
  RelaySettings settings;
  settings.per_address = 2;
  start(settings);
  // Keys are free: every client here has a key of its own, and all come from 127.0.0.1.
  std::vector<std::unique_ptr<pellok_relay::RelayClientConn>> held;
  for (int i = 0; i < 2; ++i) {
    auto r = dial(client_settings(https_url()));
    ASSERT_TRUE(r) << r.error().report();
    held.push_back(std::move(r->conn));
  }
  ASSERT_TRUE(run_until([&] { return relay->figures().relay.connections == 2; }));
  auto over = dial(client_settings(https_url()));
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().report().find("429"), std::string::npos) << over.error().report();
  EXPECT_EQ(relay->figures().failures.per_address, 1u);
  EXPECT_EQ(relay->figures().relay.connections, 2u);

  // One leaves: its place is free again.
  held.pop_back();
  ASSERT_TRUE(run_until([&] { return relay->figures().relay.connections == 1; }));
  auto again = dial(client_settings(https_url()));
  ASSERT_TRUE(again) << again.error().report();
  ASSERT_TRUE(run_until([&] { return relay->figures().relay.connections == 2; }));
  EXPECT_EQ(relay->figures().addresses, 1u);
}

TEST_F(RelayServiceTest, RelayConnectionsAreLoggedOneByOneAndFailuresOnlyInTheirSummary) {
  diagnostics::LogCapture log;
  RelaySettings settings;
  settings.token = "a-token-nobody-logs";
  start(settings);

  // A relay connection, authenticated and dropped by its client.
  auto client = client_settings(https_url(), settings.token);
  auto connected = dial(client);
  ASSERT_TRUE(connected) << connected.error().report();
  ASSERT_TRUE(run_until([&] { return relay->figures().relay.connections == 1; }));
  connected->conn.reset();
  ASSERT_TRUE(run_until([&] { return relay->figures().relay.connections == 0; }));
  const auto key = client.secret_key->public_key();
  const auto short_key = key.fmt_short();
  EXPECT_TRUE(log.contains(diagnostics::Level::Info, "relay connection " + short_key + " authenticated"));
  EXPECT_TRUE(log.contains(diagnostics::Level::Info, "relay connection " + short_key + " ended after "));
  EXPECT_TRUE(log.contains(diagnostics::Level::Info, "; the connection ended without a close"));
  const auto lines_of_one = relay_lines(log).size();
  EXPECT_EQ(lines_of_one, 2u);

  // A flood of connections that fail before authentication: TLS that is no TLS, and silence.
  for (int i = 0; i < 40; ++i) send_text(connect_client(https_port), "GET / HTTP/1.1\r\n\r\n");
  for (int i = 0; i < 10; ++i) connect_client(https_port);
  ASSERT_TRUE(run_until([&] { return relay->figures().failures.tls == 40 && relay->figures().pending == 10; }));
  clock.advance(settings.step);
  ASSERT_TRUE(run_until([&] { return relay->figures().failures.step == 10; }));
  EXPECT_EQ(relay_lines(log).size(), lines_of_one) << "a line for a connection that failed";

  // Every few minutes: the totals, and the failures since the last.
  relay->start_totals();
  turn(1ms);
  clock.advance(settings.totals_every);
  ASSERT_TRUE(run_until([&] { return relay_lines(log).size() == lines_of_one + 2; }));
  const auto messages = relay_lines(log);
  EXPECT_EQ(messages[lines_of_one].rfind("totals: 0 relay connections from 0 addresses, 0 pending", 0), 0u)
      << messages[lines_of_one];
  const auto& summary = messages[lines_of_one + 1];
  EXPECT_EQ(summary,
            "in the last 5 min: connections that ended before authentication: TLS handshake failed 40, step took too "
            "long 10; connections not logged one by one: 0");
  // A quiet interval has its totals only.
  clock.advance(settings.totals_every);
  ASSERT_TRUE(run_until([&] { return relay_lines(log).size() == lines_of_one + 3; }));

  for (const auto& m : relay_lines(log)) {
    EXPECT_EQ(m.find(*settings.token), std::string::npos) << m;
    EXPECT_EQ(m.find(encoding::hex_encode(key.bytes())), std::string::npos) << m;
  }
}

// A client that stops reading while frames are sent to it, then sends what no client may send:
// the relay's one writer for the connection sends whole frames and then its close. Over TLS the
// client first floods WebSocket pings, whose pongs used to pile up in the outbox.
TEST_F(RelayServiceTest, AClientThatStopsReadingAndThenBreaksTheRulesGetsWholeFramesAndAClose) {
  start();
  struct Case {
    const char* what;
    bool tls;
    int pings;
  };
  for (const Case c : {Case{"TLS, pings first", true, 20'000}, Case{"plain HTTP", false, 0}}) {
    SCOPED_TRACE(c.what);
    const auto url = c.tls ? https_url() : http_url();
    const auto receiver_settings = client_settings(url);
    auto receiver = dial(receiver_settings);
    ASSERT_TRUE(receiver) << receiver.error().report();
    auto sender = dial(client_settings(url));
    ASSERT_TRUE(sender) << sender.error().report();
    auto& r = *receiver->conn;
    auto& s = *sender->conn;
    const auto to = receiver_settings.secret_key->public_key();

    // Sent to until the relay drops frames for it: its socket and its queue are full.
    const auto dropped = relay->figures().relay.dropped;
    for (std::uint32_t n = 0; n < 3000 && relay->figures().relay.dropped == dropped; ++n) {
      ASSERT_TRUE(s.send(numbered(to, n, 60'000)));
      ASSERT_TRUE(coroutine_harness::drive(io, s.flush(), 60s));
      turn(1ms);
    }
    ASSERT_GT(relay->figures().relay.dropped, dropped);
    // It takes a few frames, so that the relay begins another write, and stops again.
    for (int i = 0; i < 4; ++i) {
      auto frame = coroutine_harness::drive(io, r.recv(), 60s);
      ASSERT_TRUE(frame && *frame);
      for (int j = 0; j < 5; ++j) turn(2ms);
    }

    // Pings, then a Health frame (the relay's to send), in one write that the relay may take
    // only once there is room; meanwhile the relay reads what it reads.
    auto& socket = r.websocket();
    const Bytes ping(125, 0x5a);
    for (int i = 0; i < c.pings; ++i) ASSERT_TRUE(socket.queue(ws::Opcode::Ping, ping));
    ASSERT_TRUE(
        socket.queue(ws::Opcode::Binary, Bytes{static_cast<std::uint8_t>(protos::FrameType::Health), 'x'}));
    auto writing = runtime::spawn<diagnostics::Result<void>>(io.get_executor(), socket.flush());
    for (int i = 0; i < 100; ++i) turn(2ms);

    // It reads again, everything up to the relay's close.
    const auto got = coroutine_harness::drive(io, read_to_close(r), 60s);
    EXPECT_EQ(got.error, "");
    EXPECT_GT(got.datagrams, 0u);
    EXPECT_EQ(got.altered, 0u);
    EXPECT_EQ(got.close_code, std::optional<std::uint16_t>(1002));
    EXPECT_LT(got.pongs, 1000u) << "a pong for each ping";
    writing.abort();
    ASSERT_TRUE(run_until([&] { return relay->figures().relay.connections == 1; }));
  }
  // The relay serves on.
  auto later = dial(client_settings(https_url()));
  EXPECT_TRUE(later) << later.error().report();
}

// What the relay holds for clients that never read is bounded in bytes, for each and for their
// address; answers to a client's own frames are never dropped (its reading waits for room
// instead, so they cannot pile up); and a client whose writes make no progress for the write
// limit is ended.
TEST_F(RelayServiceTest, AClientThatNeverReadsHoldsItsBoundAndIsEndedWhenItsWritesStall) {
  diagnostics::LogCapture log;
  RelaySettings settings;
  settings.queue_bytes = 256 * 1024;
  settings.address_bytes = 384 * 1024;
  start(settings);
  std::vector<pellok_relay::RelayClient> receivers_settings{client_settings(https_url()),
                                                            client_settings(https_url())};
  std::vector<std::unique_ptr<pellok_relay::RelayClientConn>> receivers;
  for (const auto& rs : receivers_settings) {
    auto r = dial(rs);
    ASSERT_TRUE(r) << r.error().report();
    receivers.push_back(std::move(r->conn));
  }
  auto sender = dial(client_settings(https_url()));
  ASSERT_TRUE(sender) << sender.error().report();
  auto& s = *sender->conn;

  // Each in turn is sent to until the relay drops frames for it; the second finds the rest of
  // the address's budget.
  std::uint32_t n = 0;
  std::vector<std::size_t> held;
  for (const auto& rs : receivers_settings) {
    const auto dropped = relay->figures().relay.dropped;
    for (int i = 0; i < 2000 && relay->figures().relay.dropped == dropped; ++i) {
      ASSERT_TRUE(s.send(numbered(rs.secret_key->public_key(), n++, 30'000)));
      ASSERT_TRUE(coroutine_harness::drive(io, s.flush(), 60s));
      turn(1ms);
    }
    ASSERT_GT(relay->figures().relay.dropped, dropped);
    held.push_back(relay->figures().relay.queued_bytes);
  }
  EXPECT_LE(held[0], settings.queue_bytes);
  EXPECT_GT(held[1], settings.queue_bytes);
  EXPECT_LE(held[1], settings.address_bytes);

  // The first asks about keys nobody holds, more answers than its bound has room for: the relay
  // reads on only while there is room, and every answer comes once it reads.
  auto& first = *receivers[0];
  constexpr std::uint32_t kAsked = 1000;
  for (std::uint32_t k = 0; k < kAsked; ++k) {
    std::array<std::uint8_t, 32> key{};
    key.fill(static_cast<std::uint8_t>(k));
    key[0] = static_cast<std::uint8_t>(1 + k / 256);
    ASSERT_TRUE(first.send(numbered(pellok_relay::SecretKey::from_bytes(key).public_key(), k, 100)));
  }
  auto writing = runtime::spawn<diagnostics::Result<void>>(io.get_executor(), first.flush());
  for (int i = 0; i < 50; ++i) turn(2ms);
  constexpr std::size_t kAnswer = 33;  // EndpointGone: its type and a key
  EXPECT_LE(relay->figures().relay.queued_bytes, held[1] + settings.queue_bytes - held[0] + kAnswer)
      << "answers piled up for a client that does not read";
  const auto got = coroutine_harness::drive(io, read_to_close(first, kAsked), 60s);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.endpoint_gone, kAsked);
  EXPECT_EQ(got.altered, 0u);
  writing.abort();

  // The second reads nothing for the write limit: it is ended, and the others stay.
  clock.advance(settings.write_limit);
  ASSERT_TRUE(run_until([&] { return relay->figures().relay.connections == 2; }));
  EXPECT_TRUE(log.contains(diagnostics::Level::Info, "; the client stopped reading what the relay sent it"));
  EXPECT_TRUE(run_until([&] { return relay->figures().relay.queued_bytes == 0; }));
}

}  // namespace
}  // namespace servers
