/*
 * Gives the relay servers their loggers, the set-up of the log, and the means to sum up a period
 * instead of logging each event. Failures are counted by kind and lines are rationed as events
 * happen; a periodic report then takes both figures, which starts the next period. The counters
 * have no lock of their own.
 */
#include "servers/server_log.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fstream>

#include "diagnostics/log.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace servers {

const diagnostics::Logger& relay_log() {
  static const diagnostics::Logger log{"com.brevanolt.kestrune", "RelayServer"};
  return log;
}

const diagnostics::Logger& discovery_log() {
  static const diagnostics::Logger log{"com.brevanolt.kestrune", "DiscoveryRelay"};
  return log;
}

// 90 s gives "1 min 30 s" and 300 s just "5 min". Hours run up to 48, so the first value in days
// is "2 days". What is below the smaller unit is cut off, not rounded.
std::string describe_duration(runtime::Duration span) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  if (ms < 60'000) return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000.0);
  const auto s = ms / 1000;
  // The larger unit, and the next smaller one when it is not 0.
  const auto two = [](long long big, std::string_view big_unit, long long small,
                      std::string_view small_unit) {
    return small == 0 ? fmt::format("{} {}", big, big_unit)
                      : fmt::format("{} {} {} {}", big, big_unit, small, small_unit);
  };
  if (s < 3600) return two(s / 60, "min", s % 60, "s");
  if (s < 48 * 3600) return two(s / 3600, "h", (s / 60) % 60, "min");
  return two(s / 86400, "days", (s / 3600) % 24, "h");
}

Option log_level_option() {
  return {"log-level", "LEVEL",
          "the lowest level logged: debug, info (default), notice, warning, error or fault"};
}

bool start_log(CommandLine& line) {
  // Without the option the minimum level stays as it was.
  if (const auto text = line.value("log-level")) {
    const auto level = diagnostics::level_named(*text);
    if (!level) {
      line.fail("--log-level takes debug, info, notice, warning, error or fault, not \u201c" + *text + "\u201d");
      return false;
    }
    diagnostics::set_minimum_level(*level);
  }
  diagnostics::set_sink(diagnostics::standard_error_is_journal() ? diagnostics::LogSink::Journal
                                                                 : diagnostics::LogSink::StandardError);
  return true;
}

void FailureCounts::count(std::string_view what) {
  ++total_;
  const auto it = counts_.find(what);
  if (it != counts_.end()) {
    ++it->second;
  } else {
    counts_.emplace(std::string(what), 1);
  }
}

std::string FailureCounts::take() {
  std::string out;
  for (const auto& [what, n] : counts_) {
    if (!out.empty()) out += ", ";
    out += what + " " + std::to_string(n);
  }
  // Only the counts by kind start again; `total_` keeps adding up over the periods.
  counts_.clear();
  return out;
}

// With a budget of 2, five calls give true twice and then false three times, and next_period()
// returns 3.
bool LineBudget::allow() {
  if (written_ < per_period_) {
    ++written_;
    return true;
  }
  ++held_back_;
  return false;
}

std::uint64_t LineBudget::next_period() {
  const auto held = held_back_;
  written_ = 0;
  held_back_ = 0;
  return held;
}

// The first two fields of statm are the total and the resident size, in pages. 0 stands for a file
// that could not be read.
std::uint64_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  std::uint64_t resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

std::string resident_text() {
  const auto kib = resident_kib();
  // The one decimal is cut off, not rounded: 1536 KiB leaves 512, and 512 * 10 / 1024 = 5, so "1.5
  // MiB".
  return std::to_string(kib / 1024) + "." + std::to_string(kib % 1024 * 10 / 1024) + " MiB";
}

void report_every(boost::asio::io_context& io, runtime::Duration period, std::function<void()> report) {
  // The period and the function are parameters, not captures: the coroutine's frame keeps its
  // parameters, while the lambda itself is gone after this statement. The first report comes after
  // one whole period.
  boost::asio::co_spawn(
      io,
      [](runtime::Duration every, std::function<void()> fn) -> runtime::Awaitable<void> {
        for (;;) {
          co_await runtime::sleep(every);
          fn();
        }
      }(period, std::move(report)),
      boost::asio::detached);
}

}  // namespace servers
