/*
 * Starts a server program as a child process with its output sent to two files, waits until it is
 * ready, and then measures and stops it. Readings come from those files, which are read afresh at
 * each call, or from /proc by process id. The id is the state the methods share: it is positive
 * while the child has still to be waited for and -1 once waitpid has collected it, so no later
 * signal can reach an unrelated process. PeakRss takes a bare process id and samples it on its own
 * thread until it is destroyed.
 */
#include "server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "loopback_port/loopback_port.hpp"

extern char** environ;

namespace bench_server_bounds {

namespace {

// Gives an empty string for a file that cannot be opened, so the callers that poll a log need no
// case for it.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The benchmark's environment without what would send the server's log elsewhere than its
// standard error (a journal stream, a service manager's socket).
std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool keep = true;
    // The "=" makes each entry match one whole variable name: LISTEN_FDS=3 is dropped,
    // LISTEN_FDNAMES=x is kept.
    for (const char* name :
         {"JOURNAL_STREAM=", "INVOCATION_ID=", "NOTIFY_SOCKET=", "LISTEN_FDS=", "LISTEN_PID="}) {
      if (entry.rfind(name, 0) == 0) keep = false;
    }
    if (keep) out.emplace_back(entry);
  }
  return out;
}

// Whether 127.0.0.1:`port` takes a TCP connection.
bool port_open(std::uint16_t port) {
  const int s = loopback_port::connect(port);
  if (s < 0) return false;
  ::close(s);
  return true;
}

}  // namespace

double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // User and system time of all this process's threads; RUSAGE_SELF leaves out the servers, which
  // are children.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::uint64_t disk_bytes(const std::filesystem::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  auto add = [&total](const std::filesystem::path& p) {
    struct stat st {};
    // st_blocks counts units of 512 bytes whatever the file system's block size: a 100-byte file
    // held in one 4 KiB block has 8 of them and adds 4096. lstat counts a symbolic link itself,
    // not its target.
    if (::lstat(p.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  add(folder);
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    add(it->path());
  }
  return total;
}

std::uint64_t file_bytes(const std::filesystem::path& file) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(file, ec);
  return ec ? 0 : n;
}

ServerProcess::ServerProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::filesystem::path& log_dir, const std::string& name,
                             std::uint16_t port, std::optional<std::uint64_t> fd_soft_limit,
                             std::optional<std::uint64_t> fd_hard_limit)
    : out_(log_dir / (name + ".out")), err_(log_dir / (name + ".err")) {
  // O_TRUNC matters to the wait below: a "ready" left by an earlier run of the same name would end
  // it at once. The copies dup2 makes lack O_CLOEXEC, so they survive the exec.
  const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0)
    throw std::runtime_error("cannot open the log files in " + log_dir.string());
  // Everything the child needs, made before the fork: the parent may have threads.
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change from here to the exec.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = child_environment();
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (fd_hard_limit) {
    limit.rlim_max = *fd_hard_limit;
    // setrlimit rejects a soft limit above the hard one, so it is lowered too: with 1024 soft and
    // a hard limit of 500 given, both become 500.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, limit.rlim_max);
  }
  if (fd_soft_limit) limit.rlim_cur = std::min<rlim_t>(*fd_soft_limit, limit.rlim_max);

  // Another thread may hold the allocator's lock at the fork, and in the child nobody would
  // release it, so the child must not allocate. PR_SET_PDEATHSIG follows the thread that forks,
  // not the whole process: start a server from a thread that outlives it. A failed exec shows up
  // below as an early end with status 127.
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
  ::close(err);
  if (pid_ < 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(errno));

  const auto started = std::chrono::steady_clock::now();
  const auto until = started + std::chrono::seconds(20);
  for (;;) {
    const auto out_text = read_file(out_);
    // On standard output the word must begin a line, so "not ready" does not count; in the log it
    // may follow a prefix.
    if (out_text.rfind("ready", 0) == 0 || out_text.find("\nready") != std::string::npos) return;
    if (read_file(err_).find("ready") != std::string::npos) return;
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(2) && port_open(port)) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error(program + " ended before it was ready: " + last_error_lines(10));
    }
    if (std::chrono::steady_clock::now() > until) {
      // A constructor that throws gets no destructor call, so the child has to be stopped here.
      stop();
      throw std::runtime_error(program + " was not ready within 20 s: " + last_error_lines(10));
    }
    ::usleep(10'000);
  }
}

ServerProcess::~ServerProcess() {
  stop();
}

std::size_t ServerProcess::log_lines() const {
  std::size_t n = 0;
  for (const auto& path : {out_, err_}) {
    const auto text = read_file(path);
    // Counts newlines, so a line still being written is left out until it ends.
    for (char c : text) n += c == '\n';
  }
  return n;
}

std::uint64_t ServerProcess::log_bytes() const {
  std::error_code ec;
  return std::filesystem::file_size(out_, ec) + std::filesystem::file_size(err_, ec);
}

std::size_t ServerProcess::error_lines_with(const std::string& text) const {
  std::istringstream in(read_file(err_));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

std::string ServerProcess::last_error_lines(std::size_t n) const {
  std::istringstream in(read_file(err_));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.empty()) return "(nothing on its standard error)";
  std::string out;
  // Comparing before subtracting keeps the unsigned index from wrapping: with n = 10, 25 lines
  // start at index 15 and 3 lines at 0.
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

long ServerProcess::fd_limit() const {
  std::ifstream limits("/proc/" + std::to_string(pid_) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) {
      // Skips the 14 characters of the label; the soft limit is the first number after it, the
      // hard one the next.
      std::istringstream in(line.substr(14));
      long soft = -1;
      in >> soft;
      return soft;
    }
  }
  return -1;
}

long ServerProcess::open_fds() const {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

bool ServerProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // This collects a child that has ended, which frees its id; a later stop() then does nothing.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ServerProcess::stop() {
  // Needed for more than repeated calls: kill() with -1 would signal every process it may.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 1000 turns of 10 ms make the 10 s of grace.
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    ::usleep(10'000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

PeakRss::PeakRss(pid_t pid)
    : sampler_([this, pid] {
        while (!stop_.load()) {
          const auto kib = static_cast<long>(bench_support::rss_mb(pid) * 1024);
          // The sampler is the only writer, so a separate load and store lose nothing.
          if (kib > peak_kib_.load()) peak_kib_.store(kib);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }) {}

PeakRss::~PeakRss() {
  stop_.store(true);
  // The thread uses this object's members, so it must end before they go; that takes about one 20
  // ms sleep.
  sampler_.join();
}

}  // namespace bench_server_bounds
