// Receivers that never read: one address holds 64 authenticated relay connections (the relay's
// bound per address), one of them sends 65,000-byte datagrams as fast as it can, round robin, to
// 1, 8 and then 63 of the others, which never read; the rest are held. Each count runs against a
// relay of its own. The figures: the relay's resident set at the start, its peak while it is sent
// to, the time until it stops growing (filled: no rise of 1 MiB for 5 s), and its resident set 2
// s after every connection has ended.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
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

constexpr std::size_t kConnections = 64;
constexpr std::size_t kDatagram = 65'000;
constexpr double kRise = 1.0;  // MiB
constexpr auto kQuiet = 5s;

struct Sizes {
  std::vector<std::size_t> receivers{1, 8, 63};
  std::chrono::seconds most{180};  // sending, at most
};

Sizes sizes_for(const Setup& setup) {
  if (!setup.quick) return {};
  return {{1, 63}, std::chrono::seconds(60)};
}

}  // namespace

void receivers(const Setup& setup) {
  const auto sizes = sizes_for(setup);
  for (const std::size_t count : sizes.receivers) {
    const std::string name = "receivers " + std::to_string(count);
    boost::asio::io_context io;
    auto relay = start_relay(setup, "receivers-" + std::to_string(count));
    auto& server = *relay.process;
    std::vector<RelayConnection> held;
    run(io, [&]() -> Awaitable<void> {
      held = co_await dial_relay_connections(setup, relay.port, kConnections,
                                             [](std::size_t) { return loopback(); });
    }());
    figure(name + " relay rss with 64 connections", server.rss_mb(), "MB");

    double filled_after = -1;
    bool filled = false;
    std::uint64_t sent = 0;
    {
      PeakRss peak(server.pid());
      const auto t0 = Clock::now();
      run(io, [&]() -> Awaitable<void> {
        auto& sender = *held[0].conn;
        double level = server.rss_mb();
        auto last_rise = Clock::now();
        auto next_look = Clock::now();
        while (Clock::now() - t0 < sizes.most) {
          for (int i = 0; i < 16; ++i, ++sent) {
            const auto& to = held[1 + sent % count].key;
            pellok_relay::Datagrams d;
            d.contents = pellok_relay::SharedBytes(
                std::vector<std::uint8_t>(kDatagram, static_cast<std::uint8_t>(sent)));
            (void)sender.send(pellok_relay::protos::OutgoingDatagrams{to, std::move(d)});
          }
          auto flushed = co_await runtime::within(10s, sender.flush());
          if (!flushed || !*flushed) throw std::runtime_error("the sender could not send within 10 s");
          if (Clock::now() < next_look) continue;
          next_look = Clock::now() + 100ms;
          if (const double rss = server.rss_mb(); rss >= level + kRise) {
            level = rss;
            last_rise = Clock::now();
          }
          if (Clock::now() - last_rise >= kQuiet) {
            filled = true;
            break;
          }
        }
        filled_after = std::chrono::duration<double>(last_rise - t0).count();
      }());
      figure(name + " relay peak rss", peak.peak_mb(), "MB");
    }
    outcome(name + " filled", filled ? "yes" : "no (sending stopped at the limit)");
    figure(name + " time to fill", filled_after, "s");
    figure(name + " sent", static_cast<double>(sent) * kDatagram / (1 << 20), "MiB");
    figure(name + " relay rss when filled", server.rss_mb(), "MB");

    // Every connection ends (closed by this side, unread bytes and all); 2 s later, what is left.
    held.clear();
    run(io, runtime::sleep(2s));
    figure(name + " relay rss 2 s after all ended", server.rss_mb(), "MB");
    server.stop();
  }
}

}  // namespace bench_server_bounds
