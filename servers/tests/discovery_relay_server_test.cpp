// The discovery relay as it runs, in this process on a manual clock: what its log says at start
// (its limits among it, with the bound on connections the descriptor limit allows), that
// connections which fail are counted and said in the periodic line of totals (never a line
// each), and that the records nobody refreshed are dropped there.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "beacon_test_records.hpp"
#include "diagnostics/log.hpp"
#include "loopback_port/loopback_port.hpp"
#include "runtime/clock.hpp"
#include "servers/discovery_relay_server.hpp"
#include "test_ca/test_ca.hpp"

namespace servers {
namespace {

using namespace std::chrono_literals;
using test_records::key_number;
using test_records::record_of;

class DiscoveryRelayServerTest : public ::testing::Test {
 protected:
  DiscoveryRelayServerTest() {
    const auto issued = ca.issue({"localhost"}, {"127.0.0.1"});
    options.cert = dir.write("chain.pem", issued.chain_pem).string();
    options.key = dir.write("key.pem", issued.key_pem).string();
    options.address = boost::asio::ip::make_address("127.0.0.1");
    options.port = 0;
    options.store = dir.path() / "records";
    options.limits = {.max_keys = 1000, .keep = 1h};
  }
  ~DiscoveryRelayServerTest() override {
    for (int fd : clients) ::close(fd);
  }

  std::uint64_t now_us() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(clock.wall_now().time_since_epoch()).count());
  }

  // The messages that contain `text`.
  static std::vector<std::string> lines_with(const diagnostics::LogCapture& log, const std::string& text) {
    std::vector<std::string> out;
    for (const auto& m : log.messages())
      if (m.find(text) != std::string::npos) out.push_back(m);
    return out;
  }

  runtime::ManualClock clock;
  runtime::ScopedClock scoped{clock};
  test_ca::TestCa ca;
  test_ca::TempDir dir;
  DiscoveryRelayOptions options;
  boost::asio::io_context io;
  std::vector<int> clients;
};

TEST_F(DiscoveryRelayServerTest, ItsStartSaysWhereItListensItsCertificateAndItsRecords) {
  diagnostics::LogCapture log;
  DiscoveryRelayServer relay(io, options);
  relay.start();
  const auto listening = lines_with(log, "listening on 127.0.0.1 port " + std::to_string(relay.port()) +
                                             " (HTTPS), records under /beacon, certificate for localhost, 127.0.0.1, expires ");
  ASSERT_EQ(listening.size(), 1u) << ::testing::PrintToString(log.messages());
  EXPECT_EQ(lines_with(log, "0 records taken back from " + (dir.path() / "records" / "records").string() +
                                "; at most 1000 keys, records not stored anew for 1 h dropped")
                .size(),
            1u)
      << ::testing::PrintToString(log.messages());
  for (const auto& m : log.messages()) EXPECT_EQ(m.find("PRIVATE"), std::string::npos) << m;
}

// Its bound on connections is a number (a few thousand unless told), and the descriptor limit
// bounds it further when it allows fewer: the start says the bound in effect, and why when it is
// not the one asked for, with the other bounds.
TEST_F(DiscoveryRelayServerTest, ItsStartSaysItsLimitsAndTheDescriptorLimitBoundsItsConnections) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max < 5000) GTEST_SKIP() << "a hard descriptor limit of " << old.rlim_max;
  const struct {
    const char* what;
    std::size_t asked;
    rlim_t descriptors;  // the soft limit
    std::size_t most;
    std::string said;
  } cases[] = {
      {"the default", DiscoveryRelayOptions{}.bounds.most, 5000, 4096,
       "4096 connections open at once, the next"},
      {"fewer", 100, 5000, 100, "100 connections open at once, the next"},
      {"more than the descriptor limit allows", 4096, 512, 448,
       "448 connections open at once (not the 4096 asked for: its descriptor limit, 512, allows no more), "
       "the next"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rlimit limit = old;
    limit.rlim_cur = c.descriptors;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    options.store.reset();
    options.bounds.most = c.asked;
    diagnostics::LogCapture log;
    {
      DiscoveryRelayServer relay(io, options);
      relay.start();
      EXPECT_EQ(relay.http().most_connections(), c.most);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    const auto limits = lines_with(log, "limits: ");
    ASSERT_EQ(limits.size(), 1u) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(limits[0],
              "limits: " + c.said +
                  " waiting to be accepted until one ends; 64 of one client address before their "
                  "request is read (the oldest silent one gives way); 5.0 s for a connection's first "
                  "bytes, 10.0 s for its TLS handshake and 10.0 s for its request");
  }
}

TEST_F(DiscoveryRelayServerTest, FailedConnectionsAreCountedAndSaidInTheLineOfTotals) {
  diagnostics::LogCapture log;
  DiscoveryRelayServer relay(io, options);
  relay.start();
  const auto at_start = log.messages().size();
  // Clients that speak no TLS, and clients that say nothing within the step.
  constexpr int kGarbled = 30;
  constexpr int kSilent = 5;
  for (int i = 0; i < kGarbled + kSilent; ++i) {
    const int fd = loopback_port::connect(relay.port());
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    if (i < kGarbled) {
      const std::string hello = "GET / HTTP/1.1\r\n\r\n";
      ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    }
  }
  for (int i = 0; i < 5000 && (relay.http().accepted() < kGarbled + kSilent || relay.http().open_connections() > kSilent);
       ++i) {
    io.run_for(1ms);
  }
  ASSERT_EQ(relay.http().accepted(), static_cast<std::uint64_t>(kGarbled + kSilent));
  clock.advance(options.step);
  for (int i = 0; i < 5000 && relay.http().open_connections() > 0; ++i) io.run_for(1ms);
  // Not a line for any of them.
  EXPECT_EQ(log.messages().size(), at_start) << ::testing::PrintToString(log.messages());

  // A record, stored now.
  const auto key = key_number(1);
  ASSERT_EQ(relay.service().store().put(key.public_key(), record_of(key, now_us()), clock.wall_now()).status, 204u);
  clock.advance(kReportPeriod - options.step);
  io.poll();
  const auto totals = lines_with(log, "in the last 5 min: ");
  ASSERT_EQ(totals.size(), 1u) << ::testing::PrintToString(log.messages());
  EXPECT_NE(
      totals[0].find("0 connections open, 35 accepted (failed: TLS handshake failed 30, silent past the "
                     "first-bytes deadline 5); 1 records kept, 0 stored, 0 refused, 0 dropped unrefreshed; 0 "
                     "looked up, 0 found; memory "),
      std::string::npos)
      << totals[0];

  // The next periods count from 0; after the hour the record nobody refreshed goes.
  for (int i = 0; i < 12; ++i) {
    clock.advance(kReportPeriod);
    io.poll();
  }
  const auto later = lines_with(log, "in the last 5 min: ");
  ASSERT_EQ(later.size(), 13u);
  EXPECT_NE(later[1].find("0 connections open, 0 accepted; 1 records kept"), std::string::npos) << later[1];
  EXPECT_NE(later[12].find("0 records kept, 0 stored, 0 refused, 1 dropped unrefreshed"), std::string::npos) << later[12];
  EXPECT_EQ(relay.service().store().size(), 0u);
}

}  // namespace
}  // namespace servers
