#pragma once
// The log of a server program, through the project's log module: to the journal when systemd
// runs the program with its standard error in the journal, else to standard error (which
// scripts/servers.sh sends into the log file it names). --log-level sets the lowest level written
// (debug, info, notice, warning, error or fault; without it KR_LOG_LEVEL, else info).
//
// A log a flood cannot fill: what single connections do wrong (a TLS handshake that fails, a
// step deadline) is counted by kind and said in one line now and then (FailureCounts), never a
// line each; lines that clients cause one by one (each record stored) are written up to a budget
// each period and the rest counted (LineBudget). A program writes its totals every
// kReportPeriod (report_every), with the counts of the period.
//
//   servers::CommandLine line("discovery_relay", "...", {..., servers::log_level_option()});
//   if (!line.read(argc, argv) || !servers::start_log(line)) return line.exit_status();
//
// One thread: the server's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "diagnostics/log.hpp"
#include "runtime/clock.hpp"
#include "servers/command_line.hpp"

namespace servers {

// The two programs' logs, by the category each writes under: "RelayServer" and "DiscoveryRelay".
[[nodiscard]] const diagnostics::Logger& relay_log();
[[nodiscard]] const diagnostics::Logger& discovery_log();

// A span of time as the servers' lines say it: "4.2 s", "3 min 5 s", "2 h 10 min", "3 days 4 h".
[[nodiscard]] std::string describe_duration(runtime::Duration span);

// How often a server writes its line of totals.
inline constexpr std::chrono::minutes kReportPeriod{5};

// The --log-level option, for a program's CommandLine.
[[nodiscard]] Option log_level_option();

// Sets the lowest level from --log-level when it was given, and sends messages to the journal
// when standard error is connected to it, else to standard error. False after saying on standard
// error that the level is none of the six (line.exit_status() is then 2).
bool start_log(CommandLine& line);

// Failures of single connections, counted by what went wrong.
class FailureCounts {
 public:
  // One more of `what` ("TLS handshake failed", say).
  void count(std::string_view what);
  // "TLS handshake failed 12, step deadline passed 3" (by name), or empty when nothing failed
  // since the last take; the counts start again from 0.
  std::string take();
  // Everything counted since the start.
  [[nodiscard]] std::uint64_t total() const noexcept { return total_; }

 private:
  std::map<std::string, std::uint64_t, std::less<>> counts_;
  std::uint64_t total_ = 0;
};

// Up to a number of lines per period; the rest are counted.
class LineBudget {
 public:
  explicit LineBudget(std::uint64_t lines_per_period) : per_period_(lines_per_period) {}
  // Whether one more line may be written in this period; when not, it is counted as held back.
  bool allow();
  // The lines held back in the period that ends now; the next period starts.
  std::uint64_t next_period();

 private:
  std::uint64_t per_period_;
  std::uint64_t written_ = 0;
  std::uint64_t held_back_ = 0;
};

// This process's resident memory in KiB (0 when the system does not say).
[[nodiscard]] std::uint64_t resident_kib();
// The same for a log line: "8.6 MiB".
[[nodiscard]] std::string resident_text();

// Calls `report` every `period` on the runtime kit's current clock, from `io`, until it stops.
void report_every(boost::asio::io_context& io, runtime::Duration period, std::function<void()> report);

}  // namespace servers
