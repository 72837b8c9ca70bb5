#include "pellok/net_report.hpp"

#include "pellok/debug_form.hpp"

namespace pellok {

std::string_view to_string(UpdateReason reason) {
  switch (reason) {
    case UpdateReason::None:
      return "None";
    case UpdateReason::Periodic:
      return "Periodic";
    case UpdateReason::PortmapUpdated:
      return "PortmapUpdated";
    case UpdateReason::LinkChangeMajor:
      return "LinkChangeMajor";
    case UpdateReason::LinkChangeMinor:
      return "LinkChangeMinor";
    case UpdateReason::RelayMapChange:
      return "RelayMapChange";
  }
  return "None";
}

bool is_major(UpdateReason reason) {
  return reason == UpdateReason::LinkChangeMajor || reason == UpdateReason::RelayMapChange;
}

namespace {
std::string debug_duration(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  if (ns % 1'000'000'000 == 0) return std::to_string(ns / 1'000'000'000) + "s";
  if (ns % 1'000'000 == 0) return std::to_string(ns / 1'000'000) + "ms";
  if (ns % 1'000 == 0) return std::to_string(ns / 1'000) + "µs";
  return std::to_string(ns) + "ns";
}

std::string debug_table(const std::map<RelayUrl, std::chrono::nanoseconds>& t) {
  std::string out = "{";
  bool first = true;
  for (const auto& [url, d] : t) {
    out += first ? "" : ", ";
    out += url.debug() + ": " + debug_duration(d);
    first = false;
  }
  return out + "}";
}

std::string debug_bool(std::optional<bool> b) {
  return debug_option(b ? std::optional<std::string>(*b ? "true" : "false") : std::nullopt);
}
}  // namespace

std::string RelayLatencies::debug() const {
  return DebugStruct("RelayLatencies", false)
      .field("ipv4", debug_table(ipv4))
      .field("ipv6", debug_table(ipv6))
      .field("https", debug_table(https))
      .finish();
}

bool Report::mapping_varies_by_dest() const noexcept {
  return mapping_varies_by_dest_ipv4.value_or(false) || mapping_varies_by_dest_ipv6.value_or(false);
}

std::string Report::debug() const {
  auto addr = [](const std::optional<SocketAddr>& a) {
    return debug_option(a ? std::optional<std::string>(a->to_string()) : std::nullopt);
  };
  return DebugStruct("Report", false)
      .field("udp_v4", udp_v4 ? "true" : "false")
      .field("udp_v6", udp_v6 ? "true" : "false")
      .field("mapping_varies_by_dest_ipv4", debug_bool(mapping_varies_by_dest_ipv4))
      .field("mapping_varies_by_dest_ipv6", debug_bool(mapping_varies_by_dest_ipv6))
      .field("preferred_relay",
             debug_option(preferred_relay ? std::optional<std::string>(preferred_relay->debug()) : std::nullopt))
      .field("relay_latency", relay_latency.debug())
      .field("global_v4", addr(global_v4))
      .field("global_v6", addr(global_v6))
      .field("captive_portal", debug_bool(captive_portal))
      .finish();
}

NetReportWatch::NetReportWatch()
    : sender_(std::make_shared<runtime::WatchSender<NetReportValue>>(runtime::watch(NetReportValue{}).first)) {}

NetReportValue NetReportWatch::get() const {
  return sender_->get();
}

bool NetReportWatch::set(NetReportValue value) const {
  return sender_->send(std::move(value));
}

runtime::WatchReceiver<NetReportValue> NetReportWatch::subscribe() const {
  return sender_->subscribe();
}

}  // namespace pellok
