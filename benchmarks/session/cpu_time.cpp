/*
 * Finds processes, threads and idle processor time in /proc, and turns readings taken around
 * transfers into CPU seconds per GiB. The set of counted cores is shared by the whole process:
 * count_cores stores it, and until then each reading uses the calling thread's affinity, so it
 * should be settled before a meter starts. A CpuMeter gets its entries first, then pairs of start
 * and stop that add to running sums, and print reports those sums.
 */
#include "cpu_time.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace bench_session {
namespace {

using bench_support::stat_fields;

// Accepts text only if all of it is a decimal number: "4242" gives 4242, while "self", "12a" and
// an empty text give none. The scans below use this to pick the pid directories out of /proc.
std::optional<long long> number(const std::string& text) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Empty until count_cores assigns through the reference. No lock guards it.
std::optional<cpu_set_t>& counted_cores() {
  static std::optional<cpu_set_t> cores;
  return cores;
}

std::optional<cpu_set_t> affinity() {
  if (counted_cores()) return counted_cores();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  return allowed;
}

}  // namespace

void count_cores(const cpu_set_t& cores) { counted_cores() = cores; }

std::optional<CoreIdle> allowed_core_idle() {
  const auto allowed = affinity();
  if (!allowed) return std::nullopt;
  std::ifstream in("/proc/stat");
  CoreIdle sum;
  // "cpuN user nice system idle iowait ...", in ticks.
  for (std::string line; std::getline(in, line);) {
    // The line for all cores together starts with "cpu" and a space; skipping it keeps idle time
    // from being counted twice.
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
    fields >> cpu >> user >> nice >> system >> idle >> iowait;
    // The range check comes before CPU_ISSET because the set has room for CPU_SETSIZE cores only.
    if (!fields || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &*allowed)) continue;
    ++sum.cores;
    // A core waiting for I/O runs nothing, so both counts are idle time: 900 and 100 ticks at 100
    // ticks a second make 10 s.
    sum.idle += static_cast<double>(idle + iowait) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  if (sum.cores == 0) return std::nullopt;
  return sum;
}

std::vector<pid_t> allowed_softirq_threads() {
  std::vector<pid_t> found;
  const auto allowed = affinity();
  if (!allowed) return found;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &*allowed)) continue;
    const std::string name = "ksoftirqd/" + std::to_string(cpu);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const auto pid = number(entry.path().filename().string());
      if (!pid) continue;
      std::ifstream in(entry.path() / "comm");
      std::string comm;
      if (std::getline(in, comm) && comm == name) {
        found.push_back(static_cast<pid_t>(*pid));
        break;
      }
    }
  }
  return found;
}

std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto pid = number(entry.path().filename().string());
    if (!pid) continue;
    const auto fields = stat_fields(entry.path().string() + "/stat");
    if (!fields || fields->size() < 2) continue;  // ended meanwhile
    if (const auto parent = number((*fields)[1])) {
      children.emplace(static_cast<pid_t>(*parent), static_cast<pid_t>(*pid));
    }
  }
  // The root goes in without a look at /proc, so the result is never empty. If 10 has the children
  // 11 and 12, and 11 has 13, the list becomes 10, 11, 12, 13.
  std::vector<pid_t> tree{root};
  // Breadth first; a process cannot be its own ancestor, and the bound keeps a pid reused
  // meanwhile from making a cycle.
  for (std::size_t i = 0; i < tree.size() && tree.size() < 4096; ++i) {
    const auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) {
      if (std::find(tree.begin(), tree.end(), it->second) == tree.end()) tree.push_back(it->second);
    }
  }
  return tree;
}

std::optional<pid_t> thread_named(pid_t pid, const std::string& name) {
  std::optional<pid_t> found;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(entry.path() / "comm");
    std::string comm;
    if (!std::getline(in, comm) || comm != name) continue;
    const auto tid = number(entry.path().filename().string());
    // A second match gives none rather than a guess between the two. The kernel cuts a thread's
    // name to 15 characters, so a longer name finds nothing.
    if (!tid || found) return std::nullopt;
    found = static_cast<pid_t>(*tid);
  }
  return found;
}

void CpuMeter::add(std::string label, std::function<double()> read) {
  entries_.push_back(Entry{std::move(label), std::move(read)});
}

void CpuMeter::start() {
  for (auto& e : entries_) e.before = e.read();
  idle_before_ = allowed_core_idle().value_or(CoreIdle{});
  // The clock starts after the readings here and stops before them in stop(), so the wall time
  // leaves out the time spent on reading.
  started_ = std::chrono::steady_clock::now();
}

void CpuMeter::stop() {
  // Sums grow with each pair, so transfers of 2 s and 3 s give 5 s. A second stop() without a new
  // start() would count the same span again.
  took_ += std::chrono::steady_clock::now() - started_;
  const auto idle_after = allowed_core_idle().value_or(CoreIdle{});
  // A number of cores, not a sum, so the latest reading replaces the earlier one.
  cores_ = idle_after.cores;
  idle_ += idle_after.idle - idle_before_.idle;
  for (auto& e : entries_) e.spent += e.read() - e.before;
}

void CpuMeter::print(const std::string& prefix, std::uint64_t bytes) const {
  const double gib = static_cast<double>(bytes) / static_cast<double>(1ULL << 30);
  double total = 0;
  for (const auto& e : entries_) {
    // Entries must not overlap, or the shared time enters the total twice. With 3 s spent over 2
    // GiB, an entry prints 1.50.
    total += e.spent;
    std::printf("%s %s cpu: %.2f s/GiB\n", prefix.c_str(), e.label.c_str(), e.spent / gib);
  }
  std::printf("%s total cpu: %.2f s/GiB\n", prefix.c_str(), total / gib);
  const double wall = std::chrono::duration<double>(took_).count();
  std::printf("%s busy cores: %.2f cores\n", prefix.c_str(), wall > 0 ? total / wall : 0.0);
  // Cores less the average number idle: 2 cores with 4 s of idle time between them over 10 s give
  // 1.60.
  std::printf("%s allowed cores busy: %.2f cores\n", prefix.c_str(),
              wall > 0 ? static_cast<double>(cores_) - idle_ / wall : 0.0);
}

}  // namespace bench_session
