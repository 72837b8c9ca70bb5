#pragma once
// CPU time that processes and threads have spent (user and system, from /proc/<pid>/stat and
// /proc/<pid>/task/<tid>/stat), and a meter that reads a set of them before and after a transfer
// and prints what each spent per GiB moved.
//
// The kernel counts in clock ticks (10 ms at the usual 100 Hz), so a figure of a transfer that
// takes under a second is good to a few hundredths of a second per GiB; larger transfers
// (--mib) give finer figures.

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_support/process_readings.hpp"

namespace bench_session {

using bench_support::process_cpu_seconds;
using bench_support::thread_cpu_seconds;

// The processors the figures below count: those the benchmark's processes were placed on, once
// it said so, else those this thread may run on (its affinity).
void count_cores(const cpu_set_t& cores);

// The counted processors: how many, and the idle time (idle and I/O wait) they have had, in
// seconds. The kernel keeps idle time exactly, where it samples busy time by the tick.
struct CoreIdle {
  int cores = 0;
  double idle = 0;
};
std::optional<CoreIdle> allowed_core_idle();

// The kernel threads that run deferred softirq work (on loopback, the receiving half of sends)
// on the counted processors.
std::vector<pid_t> allowed_softirq_threads();

// `root` and every process descended from it that runs now.
std::vector<pid_t> process_tree(pid_t root);
// The thread of process `pid` with the name `name` (as /proc/<pid>/task/<tid>/comm reads), if
// exactly one has it.
std::optional<pid_t> thread_named(pid_t pid, const std::string& name);

// Named readings of CPU seconds, taken together before and after each transfer of a kind and
// summed over them.
class CpuMeter {
 public:
  // `read` gives the CPU seconds of what `label` names at the moment of the call.
  void add(std::string label, std::function<double()> read);
  // Reads every entry; the wall clock starts.
  void start();
  // Reads every entry again, adds what each spent since start() to its sum, and stops the wall
  // clock.
  void stop();
  // Prints, for each entry, "<prefix> <label> cpu: X s/GiB" over `bytes` (those of every
  // transfer measured), then the sum of all as "<prefix> total cpu: X s/GiB", that sum over the
  // wall time between the starts and stops as "<prefix> busy cores: X cores", and how busy the
  // counted processors were over that time as "<prefix> allowed cores busy: X cores" (2 on two
  // saturated cores; above the busy cores by what else ran there).
  void print(const std::string& prefix, std::uint64_t bytes) const;

 private:
  struct Entry {
    std::string label;
    std::function<double()> read;
    double before = 0;
    double spent = 0;
  };
  std::vector<Entry> entries_;
  CoreIdle idle_before_;
  int cores_ = 0;
  double idle_ = 0;
  std::chrono::steady_clock::time_point started_{};
  std::chrono::steady_clock::duration took_{};
};

}  // namespace bench_session
