// QUIC address discovery towards one relay: which public address (and port) the relay sees this
// endpoint under, and the round-trip time to it. A probe connects to the relay's
// address-discovery port with the dialer, waits for the first observed address and hands the
// connection back; while the connection lives, its update task keeps `reports` current with
// every further address the relay reports.
//
// Threads: a probe runs as one task; the update task runs on the probe's executor and belongs
// to the QadConn (dropping the QadConn stops it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "diagnostics/result.hpp"
#include "pellok_base/endpoint_addr.hpp"
#include "pellok/probe_report.hpp"
#include "pellok_base/socket_addr.hpp"
#include "pellok_dns/dns_resolver.hpp"
#include "pellok_relay/qad_dialer.hpp"
#include "pellok_relay/relay_map.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace pellok {

using pellok_base::RelayUrl;
using pellok_base::SocketAddr;
using pellok_relay::QadConnection;
using pellok_relay::QadDialer;
using pellok_relay::RelayConfig;

// A connection a successful probe hands back, with the task that keeps its report current.
struct QadConn {
  std::shared_ptr<QadConnection> conn;
  // Empty until the relay reports an address again after the probe's own.
  runtime::WatchReceiver<std::optional<QadProbeReport>> reports;
  runtime::Task<void> updater;
};

enum class AddressFamily { V4, V6 };

// Why a probe failed; nobody sees a text of these.
enum class QadProbeFailure {
  NoAddressDiscovery,  // the relay has no address-discovery settings
  NoHost,              // the relay URL has no host
  NoAddressOfFamily,   // an address literal of the other family, or a lookup without one of ours
  LookupFailed,        // the staggered lookup failed as a whole
  ConnectionFailed,    // the connection could not be started or its handshake failed
  NoObservedAddress,   // the connection closed before the relay reported an address
};

// The relay's address-discovery port when its settings say 0.
inline constexpr std::uint16_t kDefaultQadPort = 7842;

struct QadProbeOutcome {
  QadProbeReport report;
  QadConn conn;
};

runtime::Awaitable<diagnostics::Result<QadProbeOutcome, QadProbeFailure>> run_qad_probe(
    AddressFamily family, std::shared_ptr<const RelayConfig> relay, std::shared_ptr<QadDialer> dialer,
    pellok_dns::DnsResolver resolver);

// ::ffff:a.b.c.d port p is a.b.c.d port p; any other address stays as it is.
[[nodiscard]] SocketAddr canonical_observed(const SocketAddr& addr);

}  // namespace pellok
