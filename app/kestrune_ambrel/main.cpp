#include <cstdio>

#include "kestrune_ambrel/version.hpp"

int main() {
  std::printf("Kestrune Ambrel %s\n", kestrune_ambrel::kVersion);
  return 0;
}
