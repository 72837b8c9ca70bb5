#include "report_history.hpp"

#include <vector>

namespace pellok {

Report ReportHistory::finish(Report report, runtime::Instant now) {
  std::optional<RelayUrl> previous;
  if (last_) {
    previous = last_->preferred_relay;
    if (!report.mapping_varies_by_dest_ipv4) report.mapping_varies_by_dest_ipv4 = last_->mapping_varies_by_dest_ipv4;
    if (!report.mapping_varies_by_dest_ipv6) report.mapping_varies_by_dest_ipv6 = last_->mapping_varies_by_dest_ipv6;
  }

  // The best latency of every relay over the recent reports and this one.
  RelayLatencies best;
  std::vector<runtime::Instant> stale;
  for (const auto& [at, old] : entries_) {
    const auto age = at > now ? runtime::Duration::zero() : now - at;
    if (age > kReportHistoryAge) {
      stale.push_back(at);
    } else {
      best.merge(old.relay_latency);
    }
  }
  best.merge(report.relay_latency);
  for (const auto at : stale) entries_.erase(at);

  std::optional<RelayUrl> choice;
  std::chrono::nanoseconds best_any{0};
  std::chrono::nanoseconds previous_current{0};
  for (const auto& [url, latency] : report.relay_latency.iter()) {
    // Later tables overwrite earlier ones: the IPv6 figure wins over IPv4, IPv4 over HTTPS.
    if (previous && url == *previous) previous_current = latency;
    const auto b = best.get(url);
    if (b && (!choice || *b < best_any)) {
      choice = url;
      best_any = *b;
    }
  }
  // A new relay must be clearly faster than the one in use to replace it.
  if (previous && choice && !(*choice == *previous) && previous_current != std::chrono::nanoseconds::zero() &&
      best_any > (previous_current / 3) * 2) {
    choice = previous;
  }
  report.preferred_relay = std::move(choice);

  entries_.insert_or_assign(now, report);
  last_ = report;
  return report;
}

bool report_complete(const Report& report, bool full, bool ipv4_available, bool ipv6_available,
                     std::size_t relay_count) {
  const auto v4 = report.relay_latency.ipv4.size();
  const auto v6 = report.relay_latency.ipv6.size();
  bool enough = false;
  if (ipv4_available && ipv6_available) {
    enough = full ? ((v4 >= 2 && v6 >= 1) || (v6 >= 2 && v4 >= 1)) : (v4 >= 1 && v6 >= 1);
  } else if (ipv4_available) {
    enough = v4 >= (full ? 2U : 1U);
  } else if (ipv6_available) {
    enough = v6 >= (full ? 2U : 1U);
  }
  return enough || report.relay_latency.https.size() >= relay_count;
}

}  // namespace pellok
