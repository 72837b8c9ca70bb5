#pragma once
// Schema migrations. Each version is one file under src/migrations/, named
// v<NNNN>_<what>.cpp, defining `Migration v<NNNN>()` in records::migrations;
// the build lists the files itself, so adding a version touches nothing else.
// A migration runs in one transaction together with the move of
// PRAGMA user_version to its version.

#include <functional>
#include <string_view>
#include <vector>

#include "diagnostics/result.hpp"
#include "records/database_connection.hpp"

namespace records::migrations {

struct Migration {
  int version = 0;
  std::string_view name;
  std::function<diagnostics::Result<void>(DatabaseConnection&)> apply;
};

/// Every migration, by version (generated from the files present).
const std::vector<Migration>& all();

}  // namespace records::migrations
