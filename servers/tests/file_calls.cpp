/*
 * Replaces three C library functions for the whole test program, putting a log and scripted faults
 * in front of the system calls. Each replacement notes the call, checks for a fault, or both, and
 * then enters the kernel through syscall, because calling the library function by name would come
 * straight back here. One mutex guards the log, the recording flag and both faults, which a
 * FileCalls object sets up and clears.
 */
#include "file_calls.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

namespace test_calls {
namespace {

std::mutex mutex;
bool recording = false;
std::string throwing_fsync;
int link_error = 0;
std::vector<std::string>& recorded() {
  static std::vector<std::string> calls;
  return calls;
}

void note(std::string call) {
  const std::lock_guard lock(mutex);
  if (recording) recorded().push_back(std::move(call));
}

// Whether fsync of `path` throws.
bool throws_at_fsync(const std::string& path) {
  const std::lock_guard lock(mutex);
  return !throwing_fsync.empty() && path == throwing_fsync;
}

int failing_link() {
  const std::lock_guard lock(mutex);
  return link_error;
}

std::string path_of(int fd) {
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink adds no terminating zero, so the string is built from the length it returns; a
  // failure gives "?".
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
  // The faults are cleared here because the constructor does not reset them, and they would
  // otherwise carry over to the next FileCalls.
  throwing_fsync.clear();
  link_error = 0;
}

void FileCalls::throw_at_fsync_of(const std::string& path) {
  const std::lock_guard lock(mutex);
  throwing_fsync = path;
}

void FileCalls::fail_links_with(int error) {
  const std::lock_guard lock(mutex);
  link_error = error;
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
  // Noted before the call is made, so a rename that fails is in the log as well.
  test_calls::note(std::string("rename ") + to);
  return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

extern "C" int fsync(int fd) {
  const auto path = test_calls::path_of(fd);
  // Noted before the fault is checked, so an fsync that throws is still counted.
  test_calls::note("fsync " + path);
  if (test_calls::throws_at_fsync(path)) throw std::bad_alloc();
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int link(const char* from, const char* to) noexcept {
  if (const int error = test_calls::failing_link(); error != 0) {
    errno = error;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0));
}
