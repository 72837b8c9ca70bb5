#pragma once
// What the measuring process reads of itself and of the processes it starts.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "bench_support/process_readings.hpp"

namespace bench_session {

// This program's own path, to start it again in another role.
inline std::string self_program() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

using bench_support::rss_mb;

}  // namespace bench_session
