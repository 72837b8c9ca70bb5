#include "records/default_database.hpp"

#include <cstdlib>
#include <mutex>

#include "dependencies/dependencies.hpp"
#include "dependencies/unimplemented.hpp"

namespace records {

namespace {
std::filesystem::path default_path() {
  std::filesystem::path base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && x[0] == '/') {
    base = x;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = "/nonexistent";
  }
  return base / "kestrune-ambrel" / "records.sqlite";
}
}  // namespace

DefaultDatabase DefaultDatabase::live_value() {
  struct Opened {
    std::once_flag once;
    diagnostics::Result<std::shared_ptr<Database>> result = diagnostics::Error(DatabaseErrc::closed);
  };
  auto opened = std::make_shared<Opened>();
  return {.database = [opened]() -> diagnostics::Result<std::shared_ptr<Database>> {
    std::call_once(opened->once, [&] {
      DatabaseOptions o;
      o.path = default_path();
      opened->result = Database::open(std::move(o));
    });
    return opened->result;
  }};
}

DefaultDatabase DefaultDatabase::test_value() {
  return {.database = dependencies::unimplemented_failing("DefaultDatabase", "database")};
}

diagnostics::Result<std::shared_ptr<Database>> defaultDatabase() { return dependencies::get<DefaultDatabase>()->database(); }

}  // namespace records
