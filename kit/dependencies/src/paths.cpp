#include "dependencies/paths.hpp"

#include <cstdlib>

namespace dependencies {

std::filesystem::path data_directory() {
  std::filesystem::path base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && x[0] == '/') {
    base = x;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = "/nonexistent";  // no home: nothing is written anywhere by surprise
  }
  return base / "kestrune-ambrel";
}

}  // namespace dependencies
