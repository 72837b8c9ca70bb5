#pragma once
// The renames and file syncs this test program makes, in order, recorded while a FileCalls lives:
// the program defines rename(3) and fsync(2) itself (file_calls.cpp), making the system calls as
// the C library does, so that a test sees whether a folder is synced after a file is renamed into
// it. Entries read "rename TO" (the new name as given) and "fsync PATH" (the path the descriptor
// was opened at, as the kernel names it).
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
};

}  // namespace test_calls
