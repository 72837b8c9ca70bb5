// The network report of one socket. Each get_report call makes one Report: full or incremental,
// with report generation (HTTPS latency, captive-portal check) running beside QUIC address
// discovery, which keeps one connection per address family open between reports; it stops as
// soon as the report is good enough and chooses the preferred relay against the last five
// minutes of reports.
//
// Threads: one call at a time (the socket's report run holds the client); the tasks it starts
// run on the calling coroutine's executor. Dropping a call stops everything it started.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "pellok/https_probe.hpp"
#include "pellok/net_report.hpp"
#include "pellok/probe_report.hpp"
#include "qad_probe.hpp"
#include "report_history.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace pellok {

inline constexpr std::chrono::seconds kFullReportInterval{300};
inline constexpr std::size_t kMaxQadRelays = 5;
inline constexpr std::size_t kMaxQadResults = 3;

struct NetReportClientConfig {
  std::shared_ptr<const pellok_http::TlsClientConfig> tls;
  ProbeContext context;
  RelayMap relay_map;
  ProbeKinds protocols;
  bool captive_portal_check = false;
  // Where the client starts.
  runtime::Instant last_full_report{};
  bool full_report_requested = false;
};

class NetReportClient {
 public:
  explicit NetReportClient(NetReportClientConfig config);

  // One report. Never fails; cancelling `report_token` ends the address-discovery stage and
  // report generation with what they have.
  runtime::Awaitable<Report> get_report(runtime::CancellationToken report_token, bool ipv4_available,
                                        bool ipv6_available, bool major);

  // Chooses the preferred relay (sticking to the previous one unless another is at most two
  // thirds of its latency), completes the mapping flags from the last report, and records the
  // report as the last one and in the history (older than five minutes goes).
  Report finish_report(Report report);

  void request_full_report() noexcept { full_report_requested_ = true; }
  [[nodiscard]] const std::optional<Report>& last_report() const noexcept { return history_.last(); }
  [[nodiscard]] std::size_t history_size() const noexcept { return history_.size(); }
  // The relay of the kept address-discovery connection of a family, if one is kept.
  [[nodiscard]] std::optional<RelayUrl> kept_relay(AddressFamily family) const;

 private:
  struct Kept {
    RelayUrl relay;
    QadConn conn;
  };

  [[nodiscard]] bool is_full(runtime::Instant now, bool major) const;
  runtime::Awaitable<std::vector<ProbeReport>> address_discovery(runtime::CancellationToken report_token,
                                                                 std::size_t target, bool full, bool ipv4_available,
                                                                 bool ipv6_available);
  std::optional<Kept>& slot(AddressFamily family) { return family == AddressFamily::V4 ? kept_v4_ : kept_v6_; }

  NetReportClientConfig config_;
  ReportHistory history_;
  runtime::Instant last_full_report_;
  bool full_report_requested_;
  std::optional<Kept> kept_v4_;
  std::optional<Kept> kept_v6_;
};

}  // namespace pellok
