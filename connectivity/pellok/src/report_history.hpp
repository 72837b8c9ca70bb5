// The reports of the last five minutes and what a finished report takes from them: the
// preferred relay (the one with the smallest latency seen recently, unless the previous choice
// is still within 3/2 of it) and the mapping flags the run could not determine itself. Also
// the rule that says when a report under construction is good enough to stop measuring.
//
// Threads: a plain value, used by one report call at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>

#include "pellok/report.hpp"
#include "runtime/clock.hpp"

namespace pellok {

// Reports older than this lend nothing to the preferred-relay choice and leave the history.
inline constexpr std::chrono::seconds kReportHistoryAge{300};

class ReportHistory {
 public:
  // Sets `report`'s preferred relay and completes its absent mapping flags from the last report,
  // then records it as the last report and in the history under `now` (an entry of the same
  // instant is replaced). Entries older than kReportHistoryAge leave the history.
  Report finish(Report report, runtime::Instant now);

  // A full report starts afresh: no previous relay, no flags carried over.
  void forget_last() noexcept { last_.reset(); }
  [[nodiscard]] const std::optional<Report>& last() const noexcept { return last_; }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::map<runtime::Instant, Report> entries_;
  std::optional<Report> last_;
};

// Whether a report under construction holds enough to stop waiting: address discovery of the
// available families (one result each for an incremental report; for a full one, two in one
// family and one in the other, or two when only one family is available), or an HTTPS latency
// for every relay.
[[nodiscard]] bool report_complete(const Report& report, bool full, bool ipv4_available, bool ipv6_available,
                                   std::size_t relay_count);

}  // namespace pellok
