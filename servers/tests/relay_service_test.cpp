// The relay in this process, on loopback, its deadlines and its totals on a manual clock: how
// large a request head it takes however the bytes arrive, how many relay connections one client
// address may hold, and what it logs of connections, one line each for those it relays and a
// summary for those that failed before. The relay's io_context runs on this thread, driven in
// short bounded steps while the clients' sockets wait.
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
#include "runtime/clock.hpp"
#include "servers/http_server.hpp"
#include "servers/relay_service.hpp"
#include "test_ca/test_ca.hpp"

namespace servers {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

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

}  // namespace
}  // namespace servers
