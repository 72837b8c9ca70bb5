/*
 * Renders the metric groups as debug text that names the metrics but shows none of their values.
 * Each field gets one of two constant texts, and the endpoint's form nests the finished texts of
 * its three groups.
 */
#include "pellok/metrics.hpp"

#include "debug_form.hpp"

namespace pellok {

namespace {
// Constant texts: a metric prints the same however often it has been updated, so this output
// cannot be used to read counts.
constexpr const char* kCounter = "Counter";
constexpr const char* kFamily = "Family { disabled: true }";
}  // namespace

std::string SocketMetrics::debug(bool alternate) const {
  DebugStruct d("Metrics", alternate);
  // Fields are printed in the order of this list, so moving a name changes the text. A metric
  // missing here is missing from the output without any error.
  for (const char* name :
       {"update_direct_addrs", "send_ipv4", "send_ipv6", "send_relay", "recv_data_relay", "recv_data_custom",
        "recv_data_ipv4", "recv_data_ipv6", "recv_datagrams", "recv_gro_datagrams", "relay_home_change",
        "relay_conns_success", "relay_conns_failed", "relay_conns_closed", "relay_conns_ratelimited",
        "holepunch_attempts", "paths_direct", "paths_relay", "paths_custom", "num_conns_direct",
        "num_conns_opened", "num_conns_closed", "transport_ip_paths_added", "transport_ip_paths_removed",
        "transport_relay_paths_added", "transport_relay_paths_removed", "transport_custom_paths_added",
        "transport_custom_paths_removed", "actor_tick_main", "actor_tick_msg", "actor_tick_re_stun",
        "actor_tick_portmap_changed", "actor_tick_direct_addr_heartbeat", "actor_link_change",
        "actor_tick_other"}) {
    d.field(name, kCounter);
  }
  return d.finish();
}

std::string NetReportMetrics::debug(bool alternate) const {
  DebugStruct d("Metrics", alternate);
  for (const char* name : {"reports", "reports_full", "portmap_attempts", "portmap_external_address_updated"}) {
    d.field(name, kCounter);
  }
  return d.finish();
}

std::string AddressLookupMetrics::debug(bool alternate) const {
  return DebugStruct("Metrics", alternate)
      .field("lookups", kCounter)
      .field("lookups_failed", kCounter)
      .field("service_results", kFamily)
      .field("service_errors", kFamily)
      .finish();
}

// Dereferences all three groups without a check, so each must be set. alternate is passed down so
// that the nested texts use the same form as the outer one.
std::string EndpointMetrics::debug(bool alternate) const {
  return DebugStruct("EndpointMetrics", alternate)
      .field("socket", socket->debug(alternate))
      .field("net_report", net_report->debug(alternate))
      .field("address_lookup", address_lookup->debug(alternate))
      .finish();
}

}  // namespace pellok
