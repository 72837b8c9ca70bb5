/*
 * Picks four processors from the calling thread's affinity mask and holds threads to them with
 * sched_setaffinity. The constructor is private, so a Placement comes from choose;
 * pin_process_tree then walks /proc and hands the threads it finds to pin_thread.
 */
#include "placement.hpp"

#include <filesystem>
#include <string>

#include "cpu_time.hpp"

namespace bench_session {

std::optional<Placement> Placement::choose() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  std::vector<int> cpus;
  // With processors 2, 3, 5 and 8 allowed, Target, whose enum value is 2, gets processor 5.
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 4; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  if (cpus.size() < 4) return std::nullopt;
  return Placement(std::move(cpus));
}

bool Placement::pin_thread(pid_t tid, Role role) const {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu(role), &one);
  return ::sched_setaffinity(tid, sizeof one, &one) == 0;
}

bool Placement::pin_process_tree(pid_t pid, Role role) const {
  bool all = true;
  for (const pid_t process : process_tree(pid)) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/task", ec)) {
      // A thread that ended meanwhile is no failure.
      const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
      if (!pin_thread(tid, role) && std::filesystem::exists(task.path())) all = false;
    }
    // Unlike an ended thread, a process whose task directory cannot be opened counts as a failure.
    if (ec) all = false;
  }
  return all;
}

cpu_set_t Placement::cores() const {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cpus_) CPU_SET(cpu, &set);
  return set;
}

}  // namespace bench_session
