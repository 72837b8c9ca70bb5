// Report generation: the short-lived actor of one report run that schedules the relay latency
// probes of the plan and, without a previous report, the captive-portal check, runs each as a
// task of its own and forwards every outcome, in order of completion, on a channel. It ends
// when every task has ended, 5 seconds after it started, or when its token is cancelled;
// then its sending end goes, so a closed and empty channel tells the reader the part is over.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "diagnostics/result.hpp"
#include "pellok/https_probe.hpp"
#include "pellok/net_report.hpp"
#include "pellok/probe_report.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace pellok {

// One finished task of a run.
struct ReportgenMessage {
  struct ProbeDone {
    diagnostics::Result<ProbeReport, ProbeFailure> result;
  };
  struct CaptivePortal {
    std::optional<bool> found;  // true: a portal; false: none; empty: no answer
  };
  std::variant<ProbeDone, CaptivePortal> message;
};

inline constexpr std::size_t kReportgenChannelCapacity = 32;
inline constexpr std::chrono::seconds kReportgenLimit{5};

struct ReportgenInputs {
  std::shared_ptr<const pellok_http::TlsClientConfig> tls;
  ProbeContext context;
  std::optional<Report> last_report;
  RelayMap relay_map;
  ProbeKinds protocols;
  bool captive_portal_check = false;
  bool ipv4_available = false;  // carried for the probes; nothing here reads them
  bool ipv6_available = false;
};

// The actor's body; spawn it as a task of its own. Returns when the run is complete or
// abandoned, releasing `out`.
runtime::Awaitable<void> reportgen_run(ReportgenInputs inputs, runtime::Sender<ReportgenMessage> out,
                                       runtime::CancellationToken token);

}  // namespace pellok
