// What the socket needs of the network report: the report value it reads, the reason a run is
// made, the watchable value a run publishes into, and the runner that starts one run. The
// report's own measurements (probes, history, preferred-relay choice) live with the runner.
//
// Threads: the value types are plain values. NetReportWatch is shared and thread-safe. A runner
// is started only from the socket's actor task.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pellok/metrics.hpp"
#include "pellok/probe_report.hpp"
#include "pellok_base/endpoint_addr.hpp"
#include "pellok_base/socket_addr.hpp"
#include "pellok_relay/relay_map.hpp"
#include "quic/endpoint.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/watch.hpp"

namespace pellok {

using pellok_base::RelayUrl;
using pellok_base::SocketAddr;
using pellok_relay::RelayMap;

// Why a report run is made.
enum class UpdateReason : std::uint8_t {
  None = 0,
  Periodic = 1,
  PortmapUpdated = 2,
  LinkChangeMajor = 3,
  LinkChangeMinor = 4,
  RelayMapChange = 5,
};
// "None", "Periodic", ...
std::string_view to_string(UpdateReason reason);
// LinkChangeMajor and RelayMapChange ask for a full report.
bool is_major(UpdateReason reason);

// Per-relay latencies of one report, by the protocol that measured them.
struct RelayLatencies {
  std::map<RelayUrl, std::chrono::nanoseconds> ipv4;
  std::map<RelayUrl, std::chrono::nanoseconds> ipv6;
  std::map<RelayUrl, std::chrono::nanoseconds> https;

  // Stores the latency in the table of `proto`, or keeps the smaller of it and the stored one.
  void update_relay(const RelayUrl& url, std::chrono::nanoseconds latency, ProbeProto proto);
  // Every entry of `other` through update_relay: https, then ipv4, then ipv6.
  void merge(const RelayLatencies& other);
  // The smallest latency of `url` in any table.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> get(const RelayUrl& url) const;
  // The https table, then ipv4, then ipv6, each in URL order; a URL may come up to three times.
  [[nodiscard]] std::vector<std::pair<RelayUrl, std::chrono::nanoseconds>> iter() const;
  [[nodiscard]] bool empty() const noexcept { return ipv4.empty() && ipv6.empty() && https.empty(); }

  [[nodiscard]] std::string debug() const;
  friend bool operator==(const RelayLatencies&, const RelayLatencies&) = default;
};

// What one report run learnt about the network.
struct Report {
  bool udp_v4 = false;
  bool udp_v6 = false;
  std::optional<bool> mapping_varies_by_dest_ipv4;
  std::optional<bool> mapping_varies_by_dest_ipv6;
  std::optional<RelayUrl> preferred_relay;
  RelayLatencies relay_latency;
  std::optional<SocketAddr> global_v4;
  std::optional<SocketAddr> global_v6;
  std::optional<bool> captive_portal;

  // True when a present mapping flag of either family says the mapping varies.
  [[nodiscard]] bool mapping_varies_by_dest() const noexcept;
  // Folds one probe's result in: its latency into the table of its kind; an address-discovery
  // result of its own family also sets the family's UDP flag, the global address (the first
  // one) and whether the mapping varies by destination.
  void update(const ProbeReport& probe);
  // Report { udp_v4: .., ..., captive_portal: .. }
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const Report&, const Report&) = default;
};

// The socket's latest report and the reason of the run that made it.
struct NetReportValue {
  std::optional<Report> report;
  UpdateReason reason = UpdateReason::None;
  friend bool operator==(const NetReportValue&, const NetReportValue&) = default;
};

// The socket's watchable (report, reason). Copies share one value; setting an equal pair wakes
// nobody.
class NetReportWatch {
 public:
  NetReportWatch();
  [[nodiscard]] NetReportValue get() const;
  // True when the pair changed.
  bool set(NetReportValue value) const;
  [[nodiscard]] runtime::WatchReceiver<NetReportValue> subscribe() const;

 private:
  std::shared_ptr<runtime::WatchSender<NetReportValue>> sender_;
};

// The probes a report may run.
struct ProbeKinds {
  bool qad_ipv4 = false;
  bool qad_ipv6 = false;
  bool https = false;
  friend bool operator==(const ProbeKinds&, const ProbeKinds&) = default;
};

// QUIC address discovery towards the relays, over the socket's own QUIC endpoint.
struct QadSettings {
  static constexpr std::string_view kAlpn = "/pellok-qad/0";
  quic::Endpoint endpoint;
  std::string alpn{kAlpn};
  std::chrono::milliseconds initial_rtt{111};
  std::chrono::milliseconds keep_alive_interval{25'000};
  std::chrono::milliseconds max_idle_timeout{35'000};
  bool ipv4 = true;
  bool ipv6 = false;
};

// What a socket hands the network-report client when it makes it.
struct NetReportSettings {
  std::optional<QadSettings> qad;  // none: no address discovery
  ProbeKinds probes;
  bool captive_portal_check = false;
  RelayMap relay_map;
  std::shared_ptr<NetReportMetrics> metrics;
  runtime::Instant created_at{};
};

// One run of the report, as the socket starts it. The run publishes its report into `value`
// as (report, reason), then sends one message on `done` (waiting for room; a closed channel is
// ignored) and only then drops `permit`. It ends early, publishing nothing, when `shutdown` is
// cancelled; it still sends `done` and drops the permit.
struct NetReportRun {
  UpdateReason reason = UpdateReason::None;
  bool ipv4_available = false;
  bool ipv6_available = false;
  runtime::SemaphorePermit permit;
  NetReportWatch value;
  runtime::Sender<std::monostate> done;
  runtime::CancellationToken shutdown;
};

// Starts report runs for one socket. Implementations hold the client (history, kept
// connections) for the socket's life.
class NetReportRunner {
 public:
  virtual ~NetReportRunner() = default;
  // Starts `run` as a task of its own and returns at once; never fails.
  virtual void start(NetReportRun run) = 0;
};

// Makes the runner of one socket (after its QUIC endpoint exists).
class NetReportRunnerFactory {
 public:
  virtual ~NetReportRunnerFactory() = default;
  virtual std::shared_ptr<NetReportRunner> create(NetReportSettings settings) = 0;
};

}  // namespace pellok
