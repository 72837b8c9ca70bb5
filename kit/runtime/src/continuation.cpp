#include "runtime/continuation.hpp"

#include <cstdio>
#include <mutex>

namespace runtime {

namespace {
std::mutex reporter_mutex;
MisuseReporter& reporter() {
  static MisuseReporter r;
  return r;
}
}  // namespace

MisuseReporter set_misuse_reporter(MisuseReporter r) {
  std::lock_guard lock(reporter_mutex);
  return std::exchange(reporter(), std::move(r));
}

void report_misuse(std::string_view message, const std::source_location& where) {
  MisuseReporter r;
  {
    std::lock_guard lock(reporter_mutex);
    r = reporter();
  }
  if (r) {
    r(message, where);
    return;
  }
  std::fprintf(stderr, "%.*s at %s:%u\n", static_cast<int>(message.size()), message.data(), where.file_name(),
               static_cast<unsigned>(where.line()));
}

}  // namespace runtime
