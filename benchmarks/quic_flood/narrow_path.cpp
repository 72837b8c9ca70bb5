// Runs part of the benchmark again in a network namespace of its own whose loopback carries
// 1,500-byte packets, as an Ethernet path does. Loopback's usual 65,536 bytes let packet-size
// discovery grow packets to several KiB, and the transport library keeps a receive buffer as
// large as the largest packet that arrived; the narrow path shows what a connection holds
// where packets stay at common sizes.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "flood.hpp"

namespace flood {

namespace {

constexpr int kMtu = 1500;

// Everything below runs in the child between fork and exec: system calls only.
bool write_file(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto len = static_cast<ssize_t>(std::strlen(text));
  const bool ok = ::write(fd, text, static_cast<std::size_t>(len)) == len;
  ::close(fd);
  return ok;
}

// A network namespace of the process's own: directly with the right to make one, else inside a
// user namespace of its own where the caller's user is root.
bool enter_namespace(const char* uid_map, const char* gid_map) {
  if (::unshare(CLONE_NEWNET) == 0) return true;
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  return write_file("/proc/self/setgroups", "deny") && write_file("/proc/self/uid_map", uid_map) &&
         write_file("/proc/self/gid_map", gid_map);
}

bool raise_narrow_loopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::memcpy(req.ifr_name, "lo", 3);
  req.ifr_mtu = kMtu;
  bool ok = ::ioctl(fd, SIOCSIFMTU, &req) == 0;
  if (ok) ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool run_on_narrow_path(const char* mode) {
  const std::string uid_map = "0 " + std::to_string(::getuid()) + " 1";
  const std::string gid_map = "0 " + std::to_string(::getgid()) + " 1";
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Nothing but async-signal-safe calls until exec: the parent has threads.
    if (!enter_namespace(uid_map.c_str(), gid_map.c_str())) ::_exit(3);
    if (!raise_narrow_loopback()) ::_exit(4);
    ::execl("/proc/self/exe", "bench_quic_flood", "--narrow-path", mode, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4)) {
    std::printf("[%s, %d-byte path] skipped: no network namespace of its own could be made\n", mode, kMtu);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace flood
