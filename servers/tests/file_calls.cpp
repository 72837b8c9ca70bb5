#include "file_calls.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

namespace test_calls {
namespace {

std::mutex mutex;
bool recording = false;
std::vector<std::string>& recorded() {
  static std::vector<std::string> calls;
  return calls;
}

void note(std::string call) {
  const std::lock_guard lock(mutex);
  if (recording) recorded().push_back(std::move(call));
}

std::string path_of(int fd) {
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const auto n = ::readlink(link, path, sizeof path);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "?";
}

}  // namespace

FileCalls::FileCalls() {
  const std::lock_guard lock(mutex);
  recorded().clear();
  recording = true;
}

FileCalls::~FileCalls() {
  const std::lock_guard lock(mutex);
  recording = false;
  recorded().clear();
}

std::vector<std::string> FileCalls::calls() const {
  const std::lock_guard lock(mutex);
  return recorded();
}

std::size_t FileCalls::count(const std::string& call) const {
  const std::lock_guard lock(mutex);
  return static_cast<std::size_t>(std::count(recorded().begin(), recorded().end(), call));
}

}  // namespace test_calls

extern "C" int rename(const char* from, const char* to) noexcept {
  test_calls::note(std::string("rename ") + to);
  return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

extern "C" int fsync(int fd) {
  test_calls::note("fsync " + test_calls::path_of(fd));
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
