// The discovery relay killed (SIGKILL) while a client stores records in it, a stream of them with
// several in flight and the file written anew now and then: started again on the same store, it
// serves every record it acknowledged. The tests' launcher runs as a process; the client is the
// engine's own.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "beacon_test_records.hpp"
#include "coroutine_harness/drive.hpp"
#include "encoding/text.hpp"
#include "fixture_process/fixture_process.hpp"
#include "pellok/beacon_relay_client.hpp"
#include "pellok_http/ca_roots.hpp"
#include "runtime/task.hpp"
#include "test_ca/test_ca.hpp"

namespace servers {
namespace {

using fixture_process::FixtureProcess;
using test_records::Bytes;
using test_records::key_number;
using test_records::record_of;

constexpr std::size_t kKeys = 64;
constexpr std::size_t kInFlight = 8;
constexpr std::uint64_t kRounds = 200;
// About 1 KiB a record: the file passes the size at which it is written anew after about a
// thousand of them.
constexpr std::size_t kPad = 900;
constexpr std::uint64_t kKillAfter = 1200;

// The records stored, key by key, and the relay to kill once enough of them were acknowledged.
struct Stream {
  const pellok::BeaconRelayClient* client = nullptr;
  std::uint64_t base_us = 0;                                                // the timestamp of round 0
  std::vector<std::uint64_t> acked = std::vector<std::uint64_t>(kKeys, 0);  // the last round answered, by key
  std::uint64_t acks = 0;
  pid_t relay = -1;
  bool killed = false;
  std::string stopped;  // why the stream ended
};

Bytes record(const Stream& s, std::size_t key, std::uint64_t round) {
  return record_of(key_number(static_cast<unsigned>(key)), s.base_us + round, kPad);
}

// Stores records of the keys `first`, `first` + kInFlight, ... round after round, one at a
// time, until a store fails.
runtime::Awaitable<void> store_keys(Stream& s, std::size_t first) {
  for (std::uint64_t round = 1; round <= kRounds; ++round) {
    for (std::size_t k = first; k < kKeys; k += kInFlight) {
      const auto key = key_number(static_cast<unsigned>(k)).public_key();
      const auto packet = pellok_dns::SignedPacket::from_relay_payload(key, record(s, k, round));
      if (!packet) {
        s.stopped = "a record that is no packet";
        co_return;
      }
      const auto stored = co_await s.client->publish(*packet);
      if (!stored) {
        if (s.stopped.empty()) s.stopped = stored.error().report();
        co_return;
      }
      s.acked[k] = round;
      if (++s.acks == kKillAfter) {
        ::kill(s.relay, SIGKILL);
        s.killed = true;
      }
    }
  }
}

runtime::Awaitable<void> store_all(Stream& s) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<runtime::Task<void>> stores;
  for (std::size_t first = 0; first < kInFlight; ++first)
    stores.push_back(runtime::spawn<void>(ex, store_keys(s, first)));
  for (auto& task : stores) co_await task.join();
}

TEST(DiscoveryRelayRestart, AKillDuringAStreamOfRecordsLosesNoneItAcknowledged) {
  test_ca::TestCa ca;
  test_ca::TempDir dir;
  const auto issued = ca.issue({"localhost"}, {"127.0.0.1"});
  const std::vector<std::string> args{"--control",
                                      "--port",
                                      "0",
                                      "--cert",
                                      dir.write("chain.pem", issued.chain_pem).string(),
                                      "--key",
                                      dir.write("key.pem", issued.key_pem).string(),
                                      "--store",
                                      (dir.path() / "store").string()};
  auto relay = std::make_unique<FixtureProcess>(fixture_process::fixture_program("discovery_launcher"), args);

  boost::asio::io_context io;
  const pellok::BeaconRelayClient client(
      io.get_executor(), "https://127.0.0.1:" + std::to_string(relay->port("port")) + "/beacon",
      *pellok_http::CaRootsConfig::custom_roots({ca.der()}).client_config(),
      pellok_dns::DnsResolver::create(), std::nullopt);
  Stream stream;
  stream.client = &client;
  stream.relay = relay->pid();
  stream.base_us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
  coroutine_harness::drive(io, store_all(stream), std::chrono::minutes(10));
  ASSERT_TRUE(stream.killed) << stream.acks << " stored, then: " << stream.stopped;
  relay.reset();

  FixtureProcess again(fixture_process::fixture_program("discovery_launcher"), args);
  for (std::size_t k = 0; k < kKeys; ++k) {
    SCOPED_TRACE(k);
    const auto round = stream.acked[k];
    ASSERT_GT(round, 0u);
    const auto served = FixtureProcess::field(
        again.command("stored " + key_number(static_cast<unsigned>(k)).public_key().to_z32()), "hex");
    // The record acknowledged last, or the one after it, stored but not acknowledged before the kill.
    EXPECT_TRUE(served == encoding::hex_encode(record(stream, k, round)) ||
                served == encoding::hex_encode(record(stream, k, round + 1)))
        << "served " << served.substr(0, 160);
  }
}

}  // namespace
}  // namespace servers
