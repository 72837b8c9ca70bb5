// One QUIC stream through the test relay server on loopback (TLS, WebSocket, relay frames both
// ways) and the same stream straight over UDP loopback, in the same run; and the relay server's
// CPU time per forwarded gigabyte.
// Usage: bench_relay [MiB] [rounds]   (default 256 MiB, 3 rounds; figures are the medians)

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support/arguments.hpp"
#include "bench_support/figures.hpp"
#include "bench_support/quic_setup.hpp"
#include "bench_support/stream_transfer.hpp"
#include "pellok/relay_actor.hpp"
#include "quic/quic.hpp"
#include "relay_quic_socket/relay_quic_socket.hpp"
#include "relay_server_process/relay_server_process.hpp"

namespace {

using bench_support::client_config;
using bench_support::gbit_per_s;
using bench_support::median;
using bench_support::move_stream;
using bench_support::server_config;
namespace ip = boost::asio::ip;

double direct(std::uint64_t total) {
  return gbit_per_s(total, bench_support::move_stream_over_udp(total));
}

struct ServerStats {
  double forwarded_bytes = 0;
  double cpu_ms = 0;
  double dropped_frames = 0;
};

// Reads name=value fields from the server's reply: "forwarded=1500 cpu_ms=20" gives 1500 and 20,
// and a name that is not found gives 0. The first match counts, so no name may be the ending of
// one that comes earlier in the line.
ServerStats stats_of(relay_server_process::RelayServerProcess& relay) {
  const auto line = relay.command("stats");
  auto field = [&](const std::string& name) {
    const auto at = line.find(name + "=");
    return at == std::string::npos ? 0.0 : std::strtod(line.c_str() + at + name.size() + 1, nullptr);
  };
  return {field("forwarded"), field("cpu_ms"), field("dropped")};
}

struct Relayed {
  double gbit_per_s = 0;
  double cpu_s_per_gb = 0;
  // Where datagrams were lost on the relay path (QUIC resent them).
  double server_dropped_frames = 0;
  std::uint64_t receive_queue_full = 0;
  std::uint64_t not_sent = 0;
};

// Connects two fresh transports to the running relay, puts a QUIC endpoint on each and moves the
// stream between them. Server figures are differences of two readings, as the relay process also
// serves the other rounds.
Relayed relayed(relay_server_process::RelayServerProcess& relay, std::uint64_t total) {
  const auto url = *pellok::RelayUrl::parse(relay.https_url());
  pellok::RelayActorFactory factory(
      pellok::RelayDialConfig{relay.tls_config(), std::nullopt,
                              pellok_relay::StreamDialer{pellok_dns::DnsResolver::create()}},
      {});
  // One context for each end. Until move_stream takes them over they are run in turn from this
  // thread, and nothing on either side advances unless its context is run.
  boost::asio::io_context server_ioc, client_ioc;
  auto key_a = std::make_shared<const pellok::SecretKey>(pellok::SecretKey::generate());
  auto key_b = std::make_shared<const pellok::SecretKey>(pellok::SecretKey::generate());
  // Shared by both transports, so the one cancel further down ends them together.
  runtime::CancellationToken token;
  auto transport = [&](boost::asio::io_context& ioc, std::shared_ptr<const pellok::SecretKey> key) {
    auto t = factory.create(pellok::RelayTransportInputs{ioc.get_executor(), pellok::RelayMap{}, std::move(key),
                                                         pellok::HomeRelayWatch{},
                                                         std::make_shared<std::atomic<bool>>(false),
                                                         std::make_shared<pellok::SocketMetrics>(), token});
    // No network probing is done here; a report made by hand names this relay as the preferred
    // one, which gives the actor a relay to connect to.
    pellok::Report report;
    report.preferred_relay = url;
    (void)t.actor_sender.try_send(pellok::RelayActorMessage{pellok::NetReportMessage{report}});
    return t;
  };
  auto server_relay = transport(server_ioc, key_b);
  auto client_relay = transport(client_ioc, key_a);
  // Both connected before anything is measured.
  const auto connected = [](pellok::RelayTransport& t) {
    // The watched value can be empty before a relay has been chosen, so it is tested before its
    // state is read.
    auto s = t.my_relay.get();
    return s && s->state.kind == pellok::RelayConnectionState::Kind::Connected;
  };
  // Gives each side up to 5 ms per turn, so the wait is at most about 10 seconds and ends as soon
  // as both are connected.
  for (int i = 0; i < 1000 && !(connected(server_relay) && connected(client_relay)); ++i) {
    server_ioc.run_for(std::chrono::milliseconds(5));
    client_ioc.run_for(std::chrono::milliseconds(5));
  }
  if (!connected(server_relay) || !connected(client_relay)) throw std::runtime_error("relay not connected");

  // Addresses that QUIC uses to name the two ends. Each socket below takes the other end's public
  // key and address and then its own address, so the two constructions must stay mirror images;
  // the client then connects to the server's address.
  const quic::Address server_addr{ip::make_address("10.0.0.2"), 12345};
  const quic::Address client_addr{ip::make_address("10.0.0.1"), 12345};
  auto server = quic::Endpoint::create(server_ioc.get_executor(),
                                       std::make_unique<relay_quic_socket::RelayQuicSocket>(
                                           server_relay, url, key_a->public_key(), client_addr, server_addr),
                                       server_config())
                    .value();
  auto client = quic::Endpoint::create(client_ioc.get_executor(),
                                       std::make_unique<relay_quic_socket::RelayQuicSocket>(
                                           client_relay, url, key_b->public_key(), server_addr, client_addr),
                                       client_config())
                    .value();
  // Read once both sides are connected, so the relay's work for the TLS and WebSocket setup is not
  // charged to the transfer.
  const auto before = stats_of(relay);
  const auto d = move_stream(server_ioc, server, client_ioc, client, server_addr, total);
  const auto after = stats_of(relay);
  token.cancel();
  // Cancelling only takes effect while the contexts run, so both get another 200 ms in all to wind
  // down before the endpoints and transports are destroyed.
  for (int i = 0; i < 20; ++i) {
    server_ioc.run_for(std::chrono::milliseconds(5));
    client_ioc.run_for(std::chrono::milliseconds(5));
  }
  // Counts the bytes the server says it forwarded, not the stream's size, in units of 1e9 bytes.
  // With 2e9 bytes and cpu_ms going from 500 to 2500, the result is 1 s/GB. Nothing forwarded
  // gives 0 instead of a division by zero.
  const double gb = (after.forwarded_bytes - before.forwarded_bytes) / 1e9;
  Relayed out{gbit_per_s(total, d), gb > 0 ? (after.cpu_ms - before.cpu_ms) / 1000 / gb : 0,
              after.dropped_frames - before.dropped_frames};
  // These counters belong to transports made in this call, so unlike the server's they need no
  // earlier reading to subtract. Both ends are added up.
  for (const auto* t : {&server_relay, &client_relay}) {
    out.receive_queue_full += t->drops->receive_queue_full.load();
    out.not_sent += t->drops->not_sent.load();
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 256;
  std::uint64_t round_count = 3;
  if (!bench_support::read_positive_arguments(argc, argv, {{mib, std::uint64_t{1} << 20}, {round_count, 1000}},
                                              "usage: bench_relay [MiB] [rounds]   (defaults 256 and 3)"))
    return 2;
  const int rounds = static_cast<int>(round_count);
  const std::uint64_t total = mib << 20;
  std::printf("moving %llu MiB over one QUIC stream, through the relay server and directly, %d rounds\n",
              static_cast<unsigned long long>(mib), rounds);
  // One relay process serves all rounds, so its start is not part of any figure.
  relay_server_process::RelayServerProcess relay;
  std::vector<double> through, straight, ratio, cpu;
  for (int r = 1; r <= rounds; ++r) {
    // The relayed and the direct run follow each other within a round, so their ratio compares
    // figures taken under similar load.
    const auto rel = relayed(relay, total);
    const double dir = direct(total);
    through.push_back(rel.gbit_per_s);
    straight.push_back(dir);
    // Below 1 the relay path is slower: 2.5 against 10 Gbit/s gives 0.25. The final figure is the
    // median of these ratios, not the ratio of the two medians printed beside it.
    ratio.push_back(rel.gbit_per_s / dir);
    cpu.push_back(rel.cpu_s_per_gb);
    std::printf("[round %d] relayed %.2f Gbit/s, direct %.2f Gbit/s, relay server %.2f CPU s/GB; dropped: "
                "%.0f frames by the relay server, %llu datagrams at a full receive queue, %llu not sent\n",
                r, rel.gbit_per_s, dir, rel.cpu_s_per_gb, rel.server_dropped_frames,
                static_cast<unsigned long long>(rel.receive_queue_full),
                static_cast<unsigned long long>(rel.not_sent));
  }
  std::printf("relayed: %.2f Gbit/s\n", median(through));
  std::printf("direct: %.2f Gbit/s\n", median(straight));
  std::printf("relayed / direct: %.2f\n", median(ratio));
  std::printf("relay server cpu per forwarded GB: %.2f s/GB\n", median(cpu));
  return 0;
}
