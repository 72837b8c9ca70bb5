// Signed records as hosts publish them (pellok_dns's signed packets, PUT by the engine's own
// discovery-relay client): many updates of a few keys, with the discovery relay's resident set
// before, at its highest during and after; then new keys stored one after another by one
// client, with the memory and disk each takes.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pellok/beacon_relay_client.hpp"
#include "record_clients.hpp"
#include "runtime/time.hpp"
#include "scenarios.hpp"

namespace bench_server_bounds {

namespace {

using namespace std::chrono_literals;
using runtime::Awaitable;

// The updates come from a few client threads, each with a discovery-relay client of its own: one
// client thread checks certificates more slowly than the relay answers.
constexpr std::size_t kClientThreads = 3;

struct Sizes {
  std::uint64_t updates = 100'000;
  std::uint64_t keys = 1'000;
  int in_flight = 4;  // on each client thread
  std::uint64_t new_keys = 10'000;
  std::uint64_t warm_up = 200;
  std::chrono::seconds settle{10};
};

Sizes sizes_for(const Setup& setup) {
  if (!setup.quick) return {};
  return {10'000, 100, 4, 1'000, 100, std::chrono::seconds(3)};
}

using Counts = Stored;

Awaitable<void> publish(const pellok::BeaconRelayClient& client, const pellok_dns::SignedPacket& p,
                        Counts& counts) {
  auto done = co_await client.publish(p);
  if (done) {
    ++counts.stored;
  } else {
    ++counts.refused;
    if (counts.first_refusal.empty()) counts.first_refusal = done.error().to_string();
  }
}

void print_counts(const std::string& what, const Counts& counts) {
  figure("records " + what + " stored", static_cast<double>(counts.stored), "records", 0);
  figure("records " + what + " refused", static_cast<double>(counts.refused), "records", 0);
  if (!counts.first_refusal.empty()) outcome("records " + what + " first refusal", counts.first_refusal);
}

// Many updates of a few keys, `in_flight` at once on each client thread.
void updates(const Setup& setup, const Sizes& sizes) {
  boost::asio::io_context io;
  auto discovery = start_discovery(setup, "records-updates", true);
  auto& server = *discovery.process;
  std::vector<pellok_base::SecretKey> keys;
  for (std::uint64_t i = 0; i < sizes.keys; ++i) keys.push_back(pellok_base::SecretKey::generate());
  const std::string what =
      std::to_string(sizes.updates) + " updates of " + std::to_string(sizes.keys) + " keys";
  const auto lines_before = server.log_lines();
  figure("records rss at start", server.rss_mb(), "MB");
  std::optional<PeakRss> peak;
  peak.emplace(server.pid());
  const double server_cpu0 = server.cpu_seconds();
  const double own_cpu0 = own_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  // Update n is of key n % keys: each key's updates are `keys` apart, so they arrive in order.
  const auto total = store_many(
      setup, discovery.port, sizes.updates,
      [&keys](std::uint64_t n) { return host_packet(keys[n % keys.size()], n); }, kClientThreads,
      sizes.in_flight);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  figure("records server cpu during the updates", server.cpu_seconds() - server_cpu0, "s", 2);
  figure("records client cpu during the updates", own_cpu_seconds() - own_cpu0, "s", 2);
  figure("records peak rss during " + what, peak->peak_mb(), "MB");
  peak.reset();
  figure("records rss after " + what, server.rss_mb(), "MB");
  figure("records rate of updates", static_cast<double>(total.stored + total.refused) / seconds, "records/s",
         0);
  figure("records log lines during the updates", static_cast<double>(server.log_lines() - lines_before),
         "lines", 0);
  print_counts("updates", total);
  figure("records store on disk after the updates", static_cast<double>(disk_bytes(discovery.store)) / 1024,
         "KiB");
  run(io, runtime::sleep(sizes.settle));
  figure("records rss " + std::to_string(sizes.settle.count()) + " s after the updates", server.rss_mb(),
         "MB");
  server.stop();
}

// New keys, one after another from one client.
void new_keys(const Setup& setup, const Sizes& sizes) {
  boost::asio::io_context io;
  auto discovery = start_discovery(setup, "records-new-keys", true);
  auto& server = *discovery.process;
  const pellok::BeaconRelayClient client(io.get_executor(), discovery_url(discovery.port), setup.tls,
                                         pellok_dns::DnsResolver::create(), std::nullopt);
  Counts warm, counts;
  auto one_by_one = [&](std::uint64_t n, Counts& c) -> Awaitable<void> {
    for (std::uint64_t i = 0; i < n; ++i)
      co_await publish(client, host_packet(pellok_base::SecretKey::generate(), i), c);
  };
  // The first exchanges make what every later one reuses (sessions' buffers, the folder).
  run(io, one_by_one(sizes.warm_up, warm));
  const double rss0 = server.rss_mb();
  const auto disk0 = disk_bytes(discovery.store);
  const auto t0 = std::chrono::steady_clock::now();
  run(io, one_by_one(sizes.new_keys, counts));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double rss1 = server.rss_mb();
  const auto disk1 = disk_bytes(discovery.store);
  print_counts("new keys", counts);
  figure("records new keys per second from one client", static_cast<double>(counts.stored) / seconds,
         "keys/s", 0);
  const double stored = counts.stored > 0 ? static_cast<double>(counts.stored) : 1.0;
  figure("records memory per new key", (rss1 - rss0) * 1024 / stored, "KiB", 2);
  figure("records disk per new key", static_cast<double>(disk1 - disk0) / 1024 / stored, "KiB", 2);
  figure("records rss after " + std::to_string(sizes.warm_up + sizes.new_keys) + " new keys", rss1, "MB");
  server.stop();
}

}  // namespace

void records(const Setup& setup) {
  const auto sizes = sizes_for(setup);
  updates(setup, sizes);
  new_keys(setup, sizes);
}

}  // namespace bench_server_bounds
