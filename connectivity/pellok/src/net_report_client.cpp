/*
 * Merges probe results from report generation and QUIC address discovery into one Report per call.
 * get_report() decides whether the run is full, starts report generation, awaits address discovery
 * and, if the report is still incomplete, goes on merging messages and updates from the kept
 * connections. The history, the time of the last full report and one connection per family carry
 * over between calls, so calls must not overlap.
 */
#include "net_report_client.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "reportgen.hpp"
#include "runtime/channel.hpp"
#include "runtime/join_set.hpp"
#include "runtime/select.hpp"
#include "runtime/until.hpp"

namespace pellok {

namespace {

using QadResult = diagnostics::Result<QadProbeOutcome, QadProbeFailure>;

constexpr std::uint64_t kFinishedCode = 1;
constexpr std::string_view kFinishedReason = "finished";

ProbeProto proto_of(AddressFamily family) {
  return family == AddressFamily::V4 ? ProbeProto::QadIpv4 : ProbeProto::QadIpv6;
}

// One address-discovery probe, limited to kProbeTimeout from its spawn. A time-out is a failure
// like any other.
runtime::Awaitable<QadResult> timed_qad_probe(AddressFamily family, std::shared_ptr<const RelayConfig> relay,
                                              std::shared_ptr<QadDialer> dialer, pellok_dns::DnsResolver resolver) {
  auto r = co_await runtime::within(kProbeTimeout,
                                    run_qad_probe(family, std::move(relay), std::move(dialer), std::move(resolver)));
  if (!r) co_return QadProbeFailure::ConnectionFailed;
  co_return std::move(*r);
}

// Waits for the next report of a kept connection; none when its value has gone.
runtime::Awaitable<std::optional<QadProbeReport>> next_kept_report(runtime::WatchReceiver<std::optional<QadProbeReport>> rx) {
  // A change to an empty value is no report, so the loop keeps waiting; it ends without one once
  // changed() gives false.
  while (co_await rx.changed()) {
    if (auto report = rx.get_and_update()) co_return report;
  }
  co_return std::nullopt;
}

// A branch of a select that never ends on its own.
runtime::Awaitable<void> never() {
  // No one else holds this token, so nothing can cancel it and the wait lasts until the coroutine
  // is destroyed.
  const runtime::CancellationToken nobody;
  co_await nobody.cancelled();
}

}  // namespace

NetReportClient::NetReportClient(NetReportClientConfig config)
    : config_(std::move(config)),
      last_full_report_(config_.last_full_report),
      full_report_requested_(config_.full_report_requested) {}

bool NetReportClient::is_full(runtime::Instant now, bool major) const {
  if (major || full_report_requested_) return true;
  // A last full report that lies in the future counts as no time passed, which avoids a negative
  // duration. The comparison below is strict: exactly 300 seconds is still incremental, 301 is
  // full.
  const auto since = last_full_report_ > now ? runtime::Duration::zero() : now - last_full_report_;
  if (since > kFullReportInterval) return true;
  const auto& last = history_.last();
  // Having had no UDP on either family while a captive portal was found also calls for a full run,
  // because what that report measured says little about the network behind the portal.
  return last && !last->udp_v4 && !last->udp_v6 && last->captive_portal == true;
}

std::optional<RelayUrl> NetReportClient::kept_relay(AddressFamily family) const {
  const auto& kept = family == AddressFamily::V4 ? kept_v4_ : kept_v6_;
  if (!kept) return std::nullopt;
  return kept->relay;
}

Report NetReportClient::finish_report(Report report) {
  return history_.finish(std::move(report), runtime::current_clock().now());
}

// Returns reports from reused connections first, then those of new probes as they finish. Reaching
// target is not enough to stop: each family that was started must also have had one probe end.
// Without a dialer the result is empty.
runtime::Awaitable<std::vector<ProbeReport>> NetReportClient::address_discovery(runtime::CancellationToken report_token,
                                                                                std::size_t target, bool full,
                                                                                bool ipv4_available,
                                                                                bool ipv6_available) {
  std::vector<ProbeReport> results;
  if (!config_.context.qad) co_return results;
  for (auto* kept : {&kept_v4_, &kept_v6_}) {
    // A full run gives up both connections so that the relays are probed afresh; otherwise only a
    // closed one goes. Emptying the slot is what lets take() keep a new connection.
    if (*kept && (full || (*kept)->conn.conn->is_closed())) {
      (*kept)->conn.conn->close(kFinishedCode, kFinishedReason);
      kept->reset();
    }
  }
  bool have_v4 = false;
  bool have_v6 = false;
  for (const auto family : {AddressFamily::V4, AddressFamily::V6}) {
    auto& kept = slot(family);
    if (!kept) continue;
    auto report = kept->conn.reports.get_and_update();
    if (!report) continue;
    const auto rtt = kept->conn.conn->rtt();
    // A round-trip time of zero is not used, so the report keeps the latency it came with.
    if (rtt != runtime::Duration::zero()) report->latency = rtt;
    results.push_back(ProbeReport::qad(proto_of(family), std::move(*report)));
    (family == AddressFamily::V4 ? have_v4 : have_v6) = true;
  }
  // Reads as have_v4 && (have_v6 == ipv6_available): done when IPv4 has a report and IPv6 has one
  // exactly if it is available. Other cases with nothing left to probe go on, spawn no task and
  // leave the loop at once.
  if (have_v4 && have_v6 == ipv6_available) co_return results;

  const auto ex = co_await boost::asio::this_coro::executor;
  // Children, so that the leftover probes can be cancelled below without cancelling report_token,
  // on which report generation also depends.
  const auto v4_token = report_token.child();
  const auto v6_token = report_token.child();
  runtime::JoinSet<QadResult> v4_set;
  runtime::JoinSet<QadResult> v6_set;
  auto relays = config_.relay_map.relays();
  // Each relay can get one probe per family, so five relays mean at most ten tasks.
  if (relays.size() > kMaxQadRelays) relays.resize(kMaxQadRelays);
  for (const auto& relay : relays) {
    if (!have_v4 && ipv4_available) {
      v4_set.spawn(ex, timed_qad_probe(AddressFamily::V4, relay, config_.context.qad, config_.context.dns_resolver),
                   v4_token);
    }
    if (ipv6_available && !have_v6) {
      v6_set.spawn(ex, timed_qad_probe(AddressFamily::V6, relay, config_.context.qad, config_.context.dns_resolver),
                   v6_token);
    }
  }
  // A family with tasks must see one of them end, successfully or not, before target counts. With
  // target 3, three quick IPv4 results do not stop the loop while the first IPv6 probe is pending.
  // A family without tasks starts as false and holds nothing up.
  bool v4_awaiting = !v4_set.empty();
  bool v6_awaiting = !v6_set.empty();

  // Keeps the first connection of a family; any later one is closed at once.
  auto take = [&](AddressFamily family, std::optional<runtime::JoinResult<QadResult>> done) {
    if (!done || !done->completed()) return;
    auto outcome = std::move(*done).get();
    if (!outcome) return;
    // The report counts even if its connection is closed below. It is copied, not moved, because
    // its relay is read again for the slot.
    results.push_back(ProbeReport::qad(proto_of(family), outcome->report));
    auto& kept = slot(family);
    if (!kept) {
      kept.emplace(Kept{outcome->report.relay, std::move(outcome->conn)});
    } else {
      outcome->conn.conn->close(kFinishedCode, kFinishedReason);
    }
  };

  for (;;) {
    if (v4_set.empty() && v6_set.empty()) break;
    if (results.size() >= target && !v4_awaiting && !v6_awaiting) break;
    // The branch of an empty set waits in never(), so that only cancellation or the other family
    // can end the select.
    auto next_v4 = [&]() -> runtime::Awaitable<std::optional<runtime::JoinResult<QadResult>>> {
      if (v4_set.empty()) co_await never();
      co_return co_await v4_set.join_next();
    };
    auto next_v6 = [&]() -> runtime::Awaitable<std::optional<runtime::JoinResult<QadResult>>> {
      if (v6_set.empty()) co_await never();
      co_return co_await v6_set.join_next();
    };
    // Cancellation comes first in the order, so it wins over results that are ready at the same
    // moment; what was collected before it is still returned.
    auto r = co_await runtime::select_biased(report_token.cancelled(), next_v4(), next_v6());
    if (r.index() == 0) break;
    if (r.index() == 1) {
      v4_awaiting = false;
      take(AddressFamily::V4, std::move(std::get<1>(r)));
    } else {
      v6_awaiting = false;
      take(AddressFamily::V6, std::move(std::get<2>(r)));
    }
  }
  // The loop can end with probes still running, and their results are no longer wanted.
  // Connections already taken live in the slots and not in these tasks.
  v4_token.cancel();
  v6_token.cancel();
  v4_set.abort_all();
  v6_set.abort_all();
  co_return results;
}

runtime::Awaitable<Report> NetReportClient::get_report(runtime::CancellationToken report_token, bool ipv4_available,
                                                       bool ipv6_available, bool major) {
  const auto now = runtime::current_clock().now();
  const bool full = is_full(now, major);
  if (full) {
    // Must follow is_full(), which reads the last report, and precede the inputs below, which pass
    // history_.last() to report generation.
    history_.forget_last();
    // Cleared at the start, so a request made while this run is suspended stays set for the next
    // call.
    full_report_requested_ = false;
    last_full_report_ = now;
  }
  const std::size_t relay_count = config_.relay_map.len();
  Report report;

  const auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = runtime::channel<ReportgenMessage>(kReportgenChannelCapacity);
  const auto reportgen_token = report_token.child();
  ReportgenInputs inputs{config_.tls,      config_.context,   history_.last(), config_.relay_map, config_.protocols,
                         config_.captive_portal_check, ipv4_available, ipv6_available};
  // The sender moves into the task and no copy stays here, so the channel can end when report
  // generation does, which is how the loop below learns of it.
  auto reportgen = runtime::spawn(ex, reportgen_run(std::move(inputs), std::move(tx), reportgen_token));

  // The target is the relay count capped at 3: two relays give 2, five give 3. Messages from
  // report generation wait in the channel meanwhile, up to its capacity.
  for (const auto& result : co_await address_discovery(report_token, std::min<std::size_t>(relay_count, kMaxQadResults),
                                                       full, ipv4_available, ipv6_available)) {
    report.update(result);
  }

  if (!report_complete(report, full, ipv4_available, ipv6_available, relay_count)) {
    // At most one further value from each kept connection.
    std::optional<runtime::WatchReceiver<std::optional<QadProbeReport>>> watch_v4;
    std::optional<runtime::WatchReceiver<std::optional<QadProbeReport>>> watch_v6;
    // These are copies, so resetting them below leaves the receivers of the kept connections in
    // place for the next report.
    if (kept_v4_) watch_v4 = kept_v4_->conn.reports;
    if (kept_v6_) watch_v6 = kept_v6_->conn.reports;
    for (;;) {
      auto from = [](std::optional<runtime::WatchReceiver<std::optional<QadProbeReport>>>& w)
          -> runtime::Awaitable<std::optional<QadProbeReport>> {
        if (!w) co_await never();
        co_return co_await next_kept_report(*w);
      };
      auto r = co_await runtime::select_biased(from(watch_v4), from(watch_v6), rx.recv());
      if (r.index() == 0) {
        if (auto value = std::get<0>(r)) report.update(ProbeReport::qad(ProbeProto::QadIpv4, std::move(*value)));
        // Reset even when no value came. A watch whose sender has gone would otherwise win this
        // biased select on every pass and keep the messages from being read.
        watch_v4.reset();
        continue;
      }
      if (r.index() == 1) {
        if (auto value = std::get<1>(r)) report.update(ProbeReport::qad(ProbeProto::QadIpv6, std::move(*value)));
        watch_v6.reset();
        continue;
      }
      auto message = std::move(std::get<2>(r));
      if (!message) break;  // report generation is over
      // Only a probe result from report generation leads to the completeness check. Values from
      // kept connections and the captive-portal answer update the report and let the loop go on.
      if (auto* done = std::get_if<ReportgenMessage::ProbeDone>(&message->message)) {
        if (done->result) {
          report.update(*done->result);
          if (report_complete(report, full, ipv4_available, ipv6_available, relay_count)) break;
        }
      } else {
        report.captive_portal = std::get<ReportgenMessage::CaptivePortal>(message->message).found;
      }
    }
  }
  // Report generation may still be running if the report was complete early, so its channel, its
  // task and its token are all ended before the report is finished.
  rx.close();
  reportgen.abort();
  reportgen_token.cancel();
  co_return finish_report(std::move(report));
}

}  // namespace pellok
