#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace records_test {

struct TempDir {
  TempDir() {
    std::string t = "/tmp/kestrune-records-test-XXXXXX";
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

}  // namespace records_test
