#pragma once
// What the measuring process reads of itself and of the processes it starts.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace bench_session {

// This program's own path, to start it again in another role.
inline std::string self_program() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// The resident set of `pid` in MB, or -1 when it cannot be read.
inline double rss_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

}  // namespace bench_session
