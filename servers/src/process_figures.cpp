/*
 * Reports the process's own resident memory and CPU time, and raises its soft descriptor limit to
 * the hard one.
 */
#include "servers/process_figures.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace servers {

std::uint64_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  std::uint64_t resident = 0;
  // The second field is resident pages: 2560 pages of 4096 bytes give 10240 KiB.
  if (!(statm >> pages >> resident)) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? resident * static_cast<std::uint64_t>(page) / 1024 : 0;
}

std::uint64_t cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // User and system time are summed before dividing, so fractions of a millisecond add up: 600 us
  // and 600 us give 1 ms, not 0.
  const auto us = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000L + usage.ru_utime.tv_usec +
                  usage.ru_stime.tv_usec;
  return static_cast<std::uint64_t>(us / 1000);
}

std::optional<std::uint64_t> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // Unlimited has no number to return, so it is reported as empty.
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace servers
