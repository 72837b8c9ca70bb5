#pragma once
// Where the processes and threads of the two paths run. This machine's processors differ in
// speed and drift within seconds, and a pipeline's stages left to the scheduler sometimes share
// one processor and sometimes not; so each role of a path gets a processor of its own, the same
// one for the role on either path: the guest's forwarder (the guest engine's thread, or ssh),
// the host's forwarder (the host engine, or sshd and the processes serving its connections),
// the target and the measuring thread.

#include <sched.h>
#include <sys/types.h>

#include <optional>
#include <vector>

namespace bench_session {

enum class Role { GuestForwarder, HostForwarder, Target, Measuring };

class Placement {
 public:
  // The first four processors this thread may run on, one per role; none when it may run on
  // fewer (the roles then run where the scheduler puts them).
  static std::optional<Placement> choose();

  // Holds every thread of `pid` and of the processes descended from it to the role's processor;
  // threads and processes they start later inherit it. False if one could not be moved.
  bool pin_process_tree(pid_t pid, Role role) const;
  // Holds thread `tid` (of any process) to the role's processor.
  bool pin_thread(pid_t tid, Role role) const;

  int cpu(Role role) const { return cpus_[static_cast<std::size_t>(role)]; }
  // All four processors.
  cpu_set_t cores() const;

 private:
  explicit Placement(std::vector<int> cpus) : cpus_(std::move(cpus)) {}
  std::vector<int> cpus_;
};

}  // namespace bench_session
