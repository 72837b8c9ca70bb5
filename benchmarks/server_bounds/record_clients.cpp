/*
 * Builds signed discovery records and publishes them in bulk to a server on loopback, counting
 * what was stored and refused. Both packet builders put a fixed relay URL ahead of direct
 * addresses derived from a number, so the same number gives the same addresses. The bulk publisher
 * takes its packets from a callback and spreads the calls over threads and coroutines that share
 * one counter and one locked total. A small helper picks percentiles out of measured values.
 */
#include "record_clients.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "pellok/beacon_relay_client.hpp"
#include "pellok_dns/endpoint_info.hpp"
#include "runtime/task.hpp"

namespace bench_server_bounds {

namespace {

// A failure to build or sign comes back as an error rather than a throw, which lets large_packet
// probe for the size limit.
diagnostics::Result<pellok_dns::SignedPacket> packet_of(const pellok_base::SecretKey& key,
                                                        std::vector<pellok_base::PublishedAddr> direct) {
  pellok_base::EndpointData data;
  data.addrs = {*pellok_base::RelayUrl::parse("https://relay.example.net:7842/")};
  data.addrs.insert(data.addrs.end(), direct.begin(), direct.end());
  const pellok_dns::EndpointInfo info{key.public_key(), std::move(data)};
  return info.to_signed_packet(key, 30);
}

// `count` addresses whose texts have the same length whatever `n`, so that as many fit in every
// packet; different from each other.
std::vector<pellok_base::PublishedAddr> addresses(std::uint64_t n, std::size_t count) {
  std::vector<pellok_base::PublishedAddr> out;
  for (std::size_t a = 0; a < count; ++a) {
    out.push_back(pellok_base::SocketAddr::v4({192, 0, 2, static_cast<std::uint8_t>(100 + (n + a) % 100)},
                                              static_cast<std::uint16_t>(10'000 + n % 50'000)));
  }
  return out;
}

}  // namespace

pellok_dns::SignedPacket host_packet(const pellok_base::SecretKey& key, std::uint64_t n) {
  auto made = packet_of(key, {pellok_base::SocketAddr::v4({192, 0, 2, static_cast<std::uint8_t>(1 + n % 250)},
                                                          static_cast<std::uint16_t>(1024 + n % 60'000))});
  if (!made) throw std::runtime_error("cannot build a signed packet: " + made.error().to_string());
  return std::move(*made);
}

pellok_dns::SignedPacket large_packet(const pellok_base::SecretKey& key, std::uint64_t n) {
  // How many addresses fit, found once.
  static const std::size_t fit = [] {
    const auto probe = pellok_base::SecretKey::generate();
    std::size_t most = 1;
    // Stops at the first count that fails to build, or at 99.
    for (std::size_t a = 2; a < 100 && packet_of(probe, addresses(0, a)); ++a) most = a;
    return most;
  }();
  auto made = packet_of(key, addresses(n, fit));
  if (!made) throw std::runtime_error("cannot build a signed packet: " + made.error().to_string());
  return std::move(*made);
}

std::string discovery_url(std::uint16_t port) {
  return "https://127.0.0.1:" + std::to_string(port) + "/beacon";
}

Stored store_many(const Setup& setup, std::uint16_t port, std::uint64_t count,
                  const std::function<pellok_dns::SignedPacket(std::uint64_t)>& packet, std::size_t threads,
                  int in_flight) {
  std::atomic<std::uint64_t> next{0};
  std::mutex mutex;
  Stored total;
  run_on_threads(threads, [&](std::size_t) -> runtime::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    const pellok::BeaconRelayClient client(ex, discovery_url(port), setup.tls,
                                           pellok_dns::DnsResolver::create(), std::nullopt);
    auto worker = [&]() -> runtime::Awaitable<void> {
      // The shared atomic counter hands each index to one worker only, whatever its thread.
      for (auto i = next++; i < count; i = next++) {
        const auto p = packet(i);
        const auto done = co_await client.publish(p);
        // Taken after the co_await, so the lock is never held while a publish is suspended.
        const std::lock_guard lock(mutex);
        if (done) {
          ++total.stored;
        } else {
          ++total.refused;
          if (total.first_refusal.empty()) total.first_refusal = done.error().to_string();
        }
      }
    };
    std::vector<runtime::Task<void>> workers;
    for (int w = 0; w < in_flight; ++w) workers.push_back(runtime::spawn<void>(ex, worker()));
    // The workers refer to this frame's client and lambda, so they must finish before it ends.
    for (auto& w : workers) co_await w.join();
  });
  return total;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(values.size())));
  // Nearest rank: 10 values at p = 95 give ceil(9.5) = 10, the largest. Clamping to at least 1
  // keeps p = 0 from wrapping below index 0.
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

}  // namespace bench_server_bounds
