// Relay connections left idle after a burst: 500 authenticated relay connections (50 from each of
// ten loopback addresses, 127.0.3.1 to 127.0.3.10, under the relay's bound per address) and one
// more from 127.0.0.1 that sends each of them 192 KiB (four 49,152-byte datagrams), which they
// read; then nobody sends anything. The figures: the relay's resident set before the connections,
// with them fresh, and 2, 5 and 15 s after the last byte of the burst arrived, each also per
// connection (the sender counted with them); then 2 s after every connection ended.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "pellok_relay/client.hpp"
#include "runtime/time.hpp"
#include "runtime/until.hpp"
#include "scenarios.hpp"
#include "tls_client.hpp"

namespace bench_server_bounds {

namespace {

using namespace std::chrono_literals;
using runtime::Awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPerAddress = 50;
constexpr std::size_t kDatagram = 49'152;
constexpr std::size_t kDatagramsEach = 4;  // 192 KiB

struct Sizes {
  std::size_t receivers = 500;
  std::vector<std::chrono::seconds> looks{2s, 5s, 15s};  // after the burst
};

Sizes sizes_for(const Setup& setup) {
  if (!setup.quick) return {};
  return {100, {2s, 5s}};
}

struct Receiver {
  std::unique_ptr<pellok_relay::RelayClientConn> conn;
  pellok_base::EndpointId key;
  std::uint64_t got = 0;  // datagram bytes read
};

// Reads what comes (counting datagram bytes, answering pings) until the connection ends.
Awaitable<void> read_all(Receiver& r) {
  for (;;) {
    auto frame = co_await r.conn->recv();
    if (!frame || !*frame) break;
    if (const auto* d = std::get_if<pellok_relay::protos::IncomingDatagrams>(&**frame)) {
      r.got += d->datagrams.contents.size();
    } else if (const auto* ping = std::get_if<pellok_relay::protos::Ping>(&**frame)) {
      (void)r.conn->send(pellok_relay::protos::Pong{ping->data});
      if (!co_await r.conn->flush()) break;
    }
  }
}

}  // namespace

void idle_after_burst(const Setup& setup) {
  const auto sizes = sizes_for(setup);
  const std::string name = "idle-after-burst";
  boost::asio::io_context io;
  auto relay = start_relay(setup, name);
  auto& server = *relay.process;
  run(io, runtime::sleep(1s));
  const double start_mb = server.rss_mb();
  figure(name + " relay rss at the start", start_mb, "MB");

  std::vector<std::unique_ptr<Receiver>> receivers;
  std::unique_ptr<pellok_relay::RelayClientConn> sender;
  run(io, [&]() -> Awaitable<void> {
    // The i-th from 127.0.3.(1 + i / 50).
    auto dialled = co_await dial_relay_connections(setup, relay.port, sizes.receivers, [](std::size_t i) {
      return boost::asio::ip::make_address("127.0.3." + std::to_string(1 + i / kPerAddress));
    });
    for (auto& d : dialled)
      receivers.push_back(std::make_unique<Receiver>(Receiver{std::move(d.conn), d.key}));
    auto r = co_await runtime::within(10s, pellok_relay::connect(relay_client(setup, relay.port)));
    if (!r || !*r) throw std::runtime_error("the sender's relay connection failed");
    sender = std::move((*r)->conn);
  }());
  const double connections = static_cast<double>(receivers.size() + 1);
  std::vector<runtime::Task<void>> readers;
  for (auto& r : receivers) readers.push_back(runtime::spawn<void>(io.get_executor(), read_all(*r)));
  // Whatever the dials left behind settles first.
  run(io, runtime::sleep(2s));
  const double fresh_mb = server.rss_mb();
  figure(name + " relay rss with " + std::to_string(receivers.size() + 1) + " fresh connections", fresh_mb,
         "MB");
  figure(name + " relay rss per fresh connection", (fresh_mb - start_mb) * 1024 / connections, "KiB");

  const auto t0 = Clock::now();
  const std::uint64_t each = kDatagram * kDatagramsEach;
  run(io, [&]() -> Awaitable<void> {
    std::size_t queued = 0;
    for (std::size_t round = 0; round < kDatagramsEach; ++round) {
      for (const auto& r : receivers) {
        pellok_relay::Datagrams d;
        d.contents =
            pellok_relay::SharedBytes(std::vector<std::uint8_t>(kDatagram, static_cast<std::uint8_t>(round)));
        (void)sender->send(pellok_relay::protos::OutgoingDatagrams{r->key, std::move(d)});
        if (++queued % 16 != 0) continue;
        auto flushed = co_await runtime::within(10s, sender->flush());
        if (!flushed || !*flushed) throw std::runtime_error("the sender could not send within 10 s");
      }
    }
    auto flushed = co_await runtime::within(10s, sender->flush());
    if (!flushed || !*flushed) throw std::runtime_error("the sender could not send within 10 s");
    // Every receiver has its bytes, or a minute has passed.
    for (int i = 0; i < 1200; ++i) {
      bool all = true;
      for (const auto& r : receivers) all = all && r->got >= each;
      if (all) break;
      co_await runtime::sleep(50ms);
    }
  }());
  const auto burst_end = Clock::now();
  std::uint64_t got = 0;
  for (const auto& r : receivers) got += r->got;
  figure(name + " burst", std::chrono::duration<double>(burst_end - t0).count(), "s");
  figure(name + " burst received",
         static_cast<double>(got) / static_cast<double>(each * receivers.size()) * 100, "%");

  for (const auto look : sizes.looks) {
    const auto wait = burst_end + look - Clock::now();
    if (wait > Clock::duration::zero())
      run(io, runtime::sleep(std::chrono::duration_cast<runtime::Duration>(wait)));
    const double mb = server.rss_mb();
    const std::string after = std::to_string(look.count()) + " s after the burst";
    figure(name + " relay rss " + after, mb, "MB");
    figure(name + " relay rss per connection " + after, (mb - start_mb) * 1024 / connections, "KiB");
    figure(name + " relay rss per connection over fresh " + after, (mb - fresh_mb) * 1024 / connections,
           "KiB");
  }

  // The readers end with their connections.
  for (auto& r : receivers) r->conn->websocket().stream().close();
  sender->websocket().stream().close();
  run(io, runtime::sleep(2s));
  readers.clear();
  receivers.clear();
  sender.reset();
  figure(name + " relay rss 2 s after all ended", server.rss_mb(), "MB");
  server.stop();
}

}  // namespace bench_server_bounds
