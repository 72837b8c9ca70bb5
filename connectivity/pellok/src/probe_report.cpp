/*
 * Gives probe protocols their text and reads relay and latency from a report of whichever kind.
 */
#include "pellok/probe_report.hpp"

namespace pellok {

std::string_view to_string(ProbeProto proto) {
  switch (proto) {
    case ProbeProto::Https:
      return "Https";
    case ProbeProto::QadIpv4:
      return "QadIpv4";
    case ProbeProto::QadIpv6:
      return "QadIpv6";
  }
  return "Https";
}

const pellok_base::RelayUrl& ProbeReport::relay() const {
  // The spelled-out return type keeps this a reference into the report; a deduced one would copy.
  return std::visit([](const auto& r) -> const pellok_base::RelayUrl& { return r.relay; }, report);
}

std::chrono::nanoseconds ProbeReport::latency() const {
  return std::visit([](const auto& r) { return r.latency; }, report);
}

}  // namespace pellok
