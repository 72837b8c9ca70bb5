// The network monitor: snapshots of this machine's interfaces, their addresses (with the IPv6
// address flags) and the default routes, and a watch that reports a new snapshot only when it
// differs from the last. On Linux it reads rtnetlink; tests hand the socket a scripted monitor.
//
// Threads: a monitor's snapshot and watch may be read from any thread; its reading task runs on
// the executor it was started on and ends with its cancellation token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace pellok {

using IpAddr = boost::asio::ip::address;

// Flags the kernel keeps on an IPv6 interface address.
struct Ipv6AddrFlags {
  bool deprecated = false;
  bool temporary = false;
  bool tentative = false;
  bool duplicated = false;
  bool optimistic = false;
  friend bool operator==(const Ipv6AddrFlags&, const Ipv6AddrFlags&) = default;
};

struct InterfaceAddr {
  IpAddr ip;
  std::uint8_t prefix_len = 0;
  std::optional<Ipv6AddrFlags> flags;  // IPv6 only
  friend bool operator==(const InterfaceAddr&, const InterfaceAddr&) = default;
};

struct Interface {
  std::uint32_t index = 0;
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddr> addrs;
  friend bool operator==(const Interface&, const Interface&) = default;
};

struct DefaultRoute {
  std::uint32_t if_index = 0;
  std::optional<IpAddr> gateway;
  friend bool operator==(const DefaultRoute&, const DefaultRoute&) = default;
};

// One snapshot. Interfaces are ordered by index, addresses as the kernel lists them.
struct InterfaceState {
  std::vector<Interface> interfaces;
  std::optional<DefaultRoute> default_v4;
  std::optional<DefaultRoute> default_v6;

  // Addresses of up interfaces that are not loopback, and the loopback ones.
  [[nodiscard]] std::vector<IpAddr> local_addrs() const;
  [[nodiscard]] std::vector<IpAddr> loopback_addrs() const;
  // An up, non-loopback interface has an IPv4 address (have_v4), or an IPv6 address that is not
  // link-local (have_v6).
  [[nodiscard]] bool have_v4() const;
  [[nodiscard]] bool have_v6() const;
  // A default route through an up interface that has a non-loopback address.
  [[nodiscard]] bool is_usable() const;
  // The flags of the first IPv6 interface address equal to `ip`.
  [[nodiscard]] std::optional<Ipv6AddrFlags> flags_of(const IpAddr& ip) const;

  friend bool operator==(const InterfaceState&, const InterfaceState&) = default;
};

// Major: a link went up or down, an address that is not link-local came or went, or a default
// route changed. Anything else (link-local addresses, address flags) is minor.
bool is_major_change(const InterfaceState& before, const InterfaceState& after);

class NetworkMonitor {
 public:
  virtual ~NetworkMonitor() = default;
  [[nodiscard]] virtual InterfaceState current() const = 0;
  // Wakes once per new snapshot that differs from the last.
  [[nodiscard]] virtual runtime::WatchReceiver<InterfaceState> subscribe() const = 0;
};

enum class NetmonErrc { Socket = 1, Dump };
const diagnostics::ErrorDomain& error_domain(NetmonErrc) noexcept;

// Starts monitors; the socket asks its factory once, when it binds.
class NetworkMonitorFactory {
 public:
  virtual ~NetworkMonitorFactory() = default;
  // Gathers the current state and starts watching. Fails when the system refuses.
  virtual runtime::Awaitable<diagnostics::Result<std::shared_ptr<NetworkMonitor>>> start(
      runtime::Executor executor, runtime::CancellationToken token) = 0;
};

// The rtnetlink monitor of the network namespace the calling thread is in.
std::shared_ptr<NetworkMonitorFactory> netlink_monitor_factory();

// A monitor whose state its owner sets: for sockets without a system network to watch, and for
// tests that script interface changes.
class ManualNetworkMonitor final : public NetworkMonitor {
 public:
  explicit ManualNetworkMonitor(InterfaceState initial = {});
  [[nodiscard]] InterfaceState current() const override;
  [[nodiscard]] runtime::WatchReceiver<InterfaceState> subscribe() const override;
  // Stores `state`; watchers wake when it differs from the last.
  void set(InterfaceState state);

 private:
  runtime::WatchSender<InterfaceState> sender_;
};

// Hands out one given monitor, or fails with `error` when one is set.
class FixedNetworkMonitorFactory final : public NetworkMonitorFactory {
 public:
  explicit FixedNetworkMonitorFactory(std::shared_ptr<NetworkMonitor> monitor,
                                      std::optional<diagnostics::Error> error = std::nullopt)
      : monitor_(std::move(monitor)), error_(std::move(error)) {}
  runtime::Awaitable<diagnostics::Result<std::shared_ptr<NetworkMonitor>>> start(
      runtime::Executor executor, runtime::CancellationToken token) override;

 private:
  std::shared_ptr<NetworkMonitor> monitor_;
  std::optional<diagnostics::Error> error_;
};

}  // namespace pellok
