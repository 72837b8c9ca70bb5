// Prints how long a lookup takes through the resolver against a DNS server on loopback (the
// dns_server fixture): uncached over UDP, uncached over TCP, and answered from the cache, each
// as median and 99th percentile, and how many times slower an uncached lookup is than a
// cached one.
#include <algorithm>
#include <optional>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fixture_process/fixture_process.hpp"
#include "pellok_dns/dns_resolver.hpp"
#include "runtime/task.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kNames = 400;

struct Figures {
  double p50_us;
  double p99_us;
};

Figures percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  return {at(0.50), at(0.99)};
}

pellok_dns::DnsResolver resolver_for(pellok_dns::NameServerConfig server) {
  pellok_dns::DnsResolverConfig config;
  config.nameservers = {std::move(server)};
  config.use_system_config = false;
  config.fallback_mode.reset();
  return pellok_dns::DnsResolver::create(config);
}

// Runs `op` to its end on `io`, waiting for the network as long as it takes.
template <class T>
T run(boost::asio::io_context& io, runtime::Awaitable<T> op) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(op), [&out](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  io.restart();
  while (!out) io.run_one();
  return std::move(*out);
}

// Looks up every name once (a fresh resolver: nothing cached) and times each lookup.
std::vector<double> time_lookups(boost::asio::io_context& io, const pellok_dns::DnsResolver& resolver,
                                 const std::vector<std::string>& names) {
  std::vector<double> us;
  for (const auto& name : names) {
    const auto start = Clock::now();
    const auto r = run(io, resolver.lookup_ipv4(name, 3s));
    const auto end = Clock::now();
    if (!r) {
      std::fprintf(stderr, "lookup of %s failed: %s\n", name.c_str(), r.error().to_string().c_str());
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  return us;
}

void print(const char* label, const Figures& f) {
  std::printf("%s p50: %.1f us\n", label, f.p50_us);
  std::printf("%s p99: %.1f us\n", label, f.p99_us);
}

}  // namespace

int main() {
  fixture_process::FixtureProcess dns(fixture_process::fixture_program("dns_server"), {});
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) {
    std::string name = "n";
    name += std::to_string(i);
    name += ".test";
    dns.command("add 300 " + name + " A 127.0.0.1");
    names.push_back(std::move(name));
  }
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  const auto port = dns.port("port");
  boost::asio::io_context io;

  const auto udp = percentiles(time_lookups(io, resolver_for(pellok_dns::NameServerConfig::udp(loopback, port)), names));
  const auto tcp = percentiles(time_lookups(io, resolver_for(pellok_dns::NameServerConfig::tcp(loopback, port)), names));
  const auto warm = resolver_for(pellok_dns::NameServerConfig::udp(loopback, port));
  time_lookups(io, warm, names);  // fills the cache
  const auto cached = percentiles(time_lookups(io, warm, names));

  print("uncached udp", udp);
  print("uncached tcp", tcp);
  print("cached", cached);
  std::printf("uncached / cached: %.1f\n", udp.p50_us / cached.p50_us);
  return 0;
}
