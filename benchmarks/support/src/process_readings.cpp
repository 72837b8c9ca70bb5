/*
 * Parses text files under /proc, opening them afresh on each call and keeping no state in between.
 * The CPU readings of a process and of a thread differ only in the path they build: both go
 * through cpu_of_stat, which splits the line with stat_fields and turns ticks into seconds.
 */
#include "bench_support/process_readings.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace bench_support {
namespace {

std::optional<long long> ticks(const std::string& text) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is no digit, so the end check refuses text such
  // as 12x.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// utime and stime are fields 14 and 15, so 11 and 12 after the command name.
std::optional<double> cpu_of_stat(const std::string& path) {
  const auto fields = stat_fields(path);
  if (!fields || fields->size() < 13) return std::nullopt;
  const auto user = ticks((*fields)[11]);
  const auto system = ticks((*fields)[12]);
  if (!user || !system) return std::nullopt;
  // At 100 ticks per second, 250 user and 50 system ticks give 3.0 seconds.
  return static_cast<double>(*user + *system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

double rss_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // stod stops at the unit, so a line of 20480 kB gives 20.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

std::optional<std::vector<std::string>> stat_fields(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // Searching from the end copes with parentheses in the name: 7 (a) b) S 1 gives fields starting
  // at S.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

std::optional<double> process_cpu_seconds(pid_t pid) {
  return cpu_of_stat("/proc/" + std::to_string(pid) + "/stat");
}

std::optional<double> thread_cpu_seconds(pid_t pid, pid_t tid) {
  return cpu_of_stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
}

std::optional<std::uint64_t> bytes_written(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("wchar: ", 0) == 0) return std::stoull(line.substr(7));
  }
  return std::nullopt;
}

}  // namespace bench_support
