// The engine library as the application loads it: its dynamic symbol table
// holds the C ABI and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "ambrel_core/contract.hpp"
#include "kr_test_paths.h"

namespace ambrel_core {
namespace {

std::set<std::string> defined_dynamic_symbols(const std::string& library) {
  const std::string command = "nm -D --defined-only --extern-only --format=posix '" + library + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::set<std::string> names;
  if (!pipe) return names;
  char line[512];
  for (int n = 0; n < 10000 && std::fgets(line, sizeof line, pipe.get()) != nullptr; ++n) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (!name.empty()) names.insert(name);
  }
  return names;
}

TEST(LibraryTest, ExportsOnlyTheCAbi) {
  const auto names = defined_dynamic_symbols(KR_AMBREL_CORE_LIBRARY);
  for (const auto& name : names) EXPECT_EQ(name.rfind("ambrel_core_", 0), 0u) << name;
  // Two buffer exports, fifteen future exports, the version, a checksum per
  // item, four handle exports, an export per item but is_invite_code, and the
  // one addition outside the contract, which has no checksum.
  const std::size_t items = contract::kItems.size();
  EXPECT_EQ(names.size(), 2 + 15 + 1 + items + 4 + (items - 1) + 1);
  EXPECT_TRUE(names.contains("ambrel_core_client_bind"));
  EXPECT_TRUE(names.contains("ambrel_core_checksum_func_is_invite_code"));
  EXPECT_FALSE(names.contains("ambrel_core_func_is_invite_code"));
  EXPECT_TRUE(names.contains("ambrel_core_host_reach"));
  EXPECT_FALSE(names.contains("ambrel_core_checksum_method_host_reach"));
}

}  // namespace
}  // namespace ambrel_core
