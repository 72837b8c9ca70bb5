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
#include "pellok/report.hpp"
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

using pellok_relay::RelayMap;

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
