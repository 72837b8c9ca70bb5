#pragma once
// The product database as a dependency: what an observed fetch uses when it is
// given none. The live value opens `$XDG_DATA_HOME/kestrune-ambrel/records.sqlite`
// (XDG_DATA_HOME defaults to ~/.local/share) on first use, once per process;
// the test value fails with the unimplemented error.

#include <functional>
#include <memory>
#include <string_view>

#include "diagnostics/result.hpp"
#include "records/database.hpp"

namespace records {

struct DefaultDatabase {
  static constexpr std::string_view dependency_key = "defaultDatabase";
  static DefaultDatabase live_value();
  static DefaultDatabase test_value();

  std::function<diagnostics::Result<std::shared_ptr<Database>>()> database;
};

/// The database the dependency container gives now.
diagnostics::Result<std::shared_ptr<Database>> defaultDatabase();

}  // namespace records
