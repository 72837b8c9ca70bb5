// The socket's three groups of counters. Counting is switched off in this system: the counters
// keep their names (their text forms list them all) and record nothing.
//
// Threads: the groups are shared by reference counting and may be used from any thread.
#pragma once

#include <memory>
#include <string>

namespace pellok {

// A counter that records nothing; prints as "Counter".
struct Counter {
  void inc(unsigned long = 1) const noexcept {}
};

// A family of counters keyed by a label; prints as "Family { disabled: true }".
struct CounterFamily {
  void inc(const std::string&, unsigned long = 1) const noexcept {}
};

// Counters of the socket, its transports and its actors.
struct SocketMetrics {
  Counter update_direct_addrs, send_ipv4, send_ipv6, send_relay, recv_data_relay, recv_data_custom,
      recv_data_ipv4, recv_data_ipv6, recv_datagrams, recv_gro_datagrams, relay_home_change,
      relay_conns_success, relay_conns_failed, relay_conns_closed, relay_conns_ratelimited, holepunch_attempts,
      paths_direct, paths_relay, paths_custom, num_conns_direct, num_conns_opened, num_conns_closed,
      transport_ip_paths_added, transport_ip_paths_removed, transport_relay_paths_added,
      transport_relay_paths_removed, transport_custom_paths_added, transport_custom_paths_removed,
      actor_tick_main, actor_tick_msg, actor_tick_re_stun, actor_tick_portmap_changed,
      actor_tick_direct_addr_heartbeat, actor_link_change, actor_tick_other;

  // Metrics { update_direct_addrs: Counter, ... }; `alternate`: one field a line.
  [[nodiscard]] std::string debug(bool alternate = false) const;
};

struct NetReportMetrics {
  Counter reports, reports_full, portmap_attempts, portmap_external_address_updated;
  [[nodiscard]] std::string debug(bool alternate = false) const;
};

struct AddressLookupMetrics {
  Counter lookups, lookups_failed;
  CounterFamily service_results, service_errors;
  [[nodiscard]] std::string debug(bool alternate = false) const;
};

// The three groups, shared by the socket and everything it builds.
struct EndpointMetrics {
  std::shared_ptr<SocketMetrics> socket = std::make_shared<SocketMetrics>();
  std::shared_ptr<NetReportMetrics> net_report = std::make_shared<NetReportMetrics>();
  std::shared_ptr<AddressLookupMetrics> address_lookup = std::make_shared<AddressLookupMetrics>();

  [[nodiscard]] std::string debug(bool alternate = false) const;
};

}  // namespace pellok
