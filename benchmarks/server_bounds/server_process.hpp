#pragma once
// One of the project's servers as a child process of the benchmark, as a person runs it: its
// standard output and standard error go to files of their own (what it logs is counted there),
// and it is stopped with SIGTERM (SIGKILL when it does not end) by its process id. It dies with
// the benchmark. Nothing here speaks to it but the operating system: no control lines.
//
// One thread at a time, except rss_mb() and PeakRss, which only read /proc.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/process_readings.hpp"

namespace bench_server_bounds {

// The processor time this process has used, in seconds.
double own_cpu_seconds();

// The bytes that the files under `folder` (and the folders themselves) take on disk.
std::uint64_t disk_bytes(const std::filesystem::path& folder);
// The size of `file`; 0 when there is none.
std::uint64_t file_bytes(const std::filesystem::path& file);

class ServerProcess {
 public:
  // Starts `program` with `args`, its output in `log_dir`/`name`.out and .err, and waits (at
  // most 20 s) until it is ready: a line starting "ready" on its standard output, a line saying
  // "ready" in its log, or, after two seconds without either, its TCP port `port` on 127.0.0.1
  // taking connections. `fd_soft_limit`, `fd_hard_limit`: the child's limits of open descriptors
  // (the benchmark's own unless given; the soft one at most the hard one). Throws
  // std::runtime_error with the program's standard error when it ends or never gets ready.
  ServerProcess(const std::string& program, const std::vector<std::string>& args,
                const std::filesystem::path& log_dir, const std::string& name, std::uint16_t port,
                std::optional<std::uint64_t> fd_soft_limit = std::nullopt,
                std::optional<std::uint64_t> fd_hard_limit = std::nullopt);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  [[nodiscard]] double rss_mb() const { return bench_support::rss_mb(pid_); }
  [[nodiscard]] double cpu_seconds() const { return bench_support::process_cpu_seconds(pid_).value_or(-1); }
  // Lines written so far on standard output and standard error together, and their bytes.
  [[nodiscard]] std::size_t log_lines() const;
  [[nodiscard]] std::uint64_t log_bytes() const;
  // The lines it wrote on standard error that hold `text`.
  [[nodiscard]] std::size_t error_lines_with(const std::string& text) const;
  // The last `n` lines it wrote on standard error (to show with a failure).
  [[nodiscard]] std::string last_error_lines(std::size_t n) const;
  // Its soft limit of open descriptors now, and the descriptors it has open (-1 when unknown).
  [[nodiscard]] long fd_limit() const;
  [[nodiscard]] long open_fds() const;
  // Whether it still runs.
  [[nodiscard]] bool running();
  // SIGTERM, up to 10 s for it to end, then SIGKILL; waits for it.
  void stop();

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

// The highest resident set of a process, read every 20 ms on a thread of its own while this lives.
class PeakRss {
 public:
  explicit PeakRss(pid_t pid);
  ~PeakRss();
  PeakRss(const PeakRss&) = delete;
  PeakRss& operator=(const PeakRss&) = delete;
  [[nodiscard]] double peak_mb() const { return peak_kib_.load() / 1024.0; }

 private:
  std::atomic<long> peak_kib_{0};
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

}  // namespace bench_server_bounds
