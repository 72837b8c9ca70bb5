/*
 * Supplies the shared database as a replaceable dependency. The live value opens records.sqlite on
 * the first request, and copies of that value share one outcome; the test value fails until a test
 * puts its own in place.
 */
#include "records/default_database.hpp"

#include <mutex>

#include "dependencies/dependencies.hpp"
#include "dependencies/paths.hpp"
#include "dependencies/unimplemented.hpp"

namespace records {

DefaultDatabase DefaultDatabase::live_value() {
  struct Opened {
    std::once_flag once;
    diagnostics::Result<std::shared_ptr<Database>> result = diagnostics::Error(DatabaseErrc::Closed);
  };
  auto opened = std::make_shared<Opened>();
  return {.database = [opened]() -> diagnostics::Result<std::shared_ptr<Database>> {
    // Concurrent first callers wait for one open. A returned error is kept too, so later calls get
    // it again without retrying.
    std::call_once(opened->once, [&] {
      DatabaseOptions o;
      o.path = dependencies::data_directory() / "records.sqlite";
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
