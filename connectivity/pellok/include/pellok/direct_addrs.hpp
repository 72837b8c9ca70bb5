// This endpoint's direct addresses (where a peer can reach it over UDP without a relay) and what a
// network change tells the QUIC connections.
//
//   compute_direct_addrs   the addresses from a net report, the IP transports, the interfaces and
//                          the configured addresses; the first source of an address decides its
//                          type (port mapping, observed, local, configured); deprecated IPv6
//                          interface addresses are left out.
//   DiscoveredDirectAddrs  the socket's current set, watchable; a store wakes watchers only when
//                          the set changed.
//   NetworkChangeHint      which paths of a connection stay usable after a change.
//   probe_period           the net-report period, 20 to 26 s at random.
//
// Threads: DiscoveredDirectAddrs is thread-safe; the rest are values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pellok/report.hpp"
#include "pellok/netmon.hpp"
#include "pellok/transport_addr.hpp"
#include "quic/path.hpp"
#include "runtime/clock.hpp"
#include "runtime/watch.hpp"

namespace pellok {

enum class DirectAddrType : std::uint8_t { Unknown = 0, Local, Qad, Portmapped, Qad4LocalPort, Config };
std::string_view to_string(DirectAddrType type);

struct DirectAddr {
  SocketAddr addr;
  DirectAddrType typ = DirectAddrType::Unknown;
  friend bool operator==(const DirectAddr&, const DirectAddr&) = default;
  friend auto operator<=>(const DirectAddr& a, const DirectAddr& b) {
    if (auto c = a.addr <=> b.addr; c != 0) return c;
    return a.typ <=> b.typ;
  }
};

// What one update reads.
struct DirectAddrInputs {
  std::optional<SocketAddr> portmapped;  // the port mapper's external address (none here)
  const Report* report = nullptr;
  InterfaceState interfaces;
  std::vector<SocketAddr> ip_bind_addrs;     // configured, port 0 kept, transport order
  std::vector<SocketAddr> ip_local_addrs;    // actually bound, same order
  std::vector<SocketAddr> configured;        // advertised as configured
};

std::set<DirectAddr> compute_direct_addrs(const DirectAddrInputs& in);

class DiscoveredDirectAddrs {
 public:
  DiscoveredDirectAddrs();
  [[nodiscard]] std::set<DirectAddr> addrs() const;
  [[nodiscard]] runtime::WatchReceiver<std::set<DirectAddr>> subscribe() const;
  [[nodiscard]] std::optional<runtime::Instant> updated_at() const;
  // Records the update time; stores `addrs` and wakes watchers when it differs. True then.
  bool store(std::set<DirectAddr> addrs, runtime::Instant now);

 private:
  runtime::WatchSender<std::set<DirectAddr>> addrs_;
  mutable std::mutex mutex_;
  std::optional<runtime::Instant> updated_at_;
};

// Relay paths stay, endpoint-id and custom paths go, an IP path stays when it has no local
// address or its local address is still one of this machine's.
class NetworkChangeHint final : public quic::NetworkHint {
 public:
  explicit NetworkChangeHint(std::unordered_set<boost::asio::ip::address> local_addrs)
      : local_addrs_(std::move(local_addrs)) {}
  // Every interface address, loopback ones included.
  static std::shared_ptr<const NetworkChangeHint> from(const InterfaceState& state);
  bool is_path_usable(const quic::Address& remote,
                      const std::optional<boost::asio::ip::address>& local) const override;
  // Hint { local_addrs: {..} }
  [[nodiscard]] std::string debug() const;

 private:
  std::unordered_set<boost::asio::ip::address> local_addrs_;
};

// A period drawn uniformly from 20 s to 26 s inclusive, to the nanosecond.
std::chrono::nanoseconds probe_period(const std::function<std::uint64_t()>& draw);

}  // namespace pellok
