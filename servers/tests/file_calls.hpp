#pragma once
// The renames and file syncs this test program makes, in order, recorded while a FileCalls lives:
// the program defines rename(3), fsync(2) and link(2) itself (file_calls.cpp), making the system
// calls as the C library does, so that a test sees whether a folder is synced after a file is
// renamed into it. Entries read "rename TO" (the new name as given) and "fsync PATH" (the path the
// descriptor was opened at, as the kernel names it). While it lives it can also make those calls
// fail as a system under strain does: an fsync throw, as an allocation that fails in the middle of
// writing a file would, and a link fail, as on a file system without hard links.
//
// Threads: any; one FileCalls at a time.

#include <cstddef>
#include <string>
#include <vector>

namespace test_calls {

class FileCalls {
 public:
  FileCalls();
  ~FileCalls();
  FileCalls(const FileCalls&) = delete;
  FileCalls& operator=(const FileCalls&) = delete;

  [[nodiscard]] std::vector<std::string> calls() const;
  [[nodiscard]] std::size_t count(const std::string& call) const;

  // From now on, fsync of `path` (as the kernel names it) throws std::bad_alloc; none when empty.
  void throw_at_fsync_of(const std::string& path);
  // From now on, link fails with `error`; as ever when 0.
  void fail_links_with(int error);
};

}  // namespace test_calls
