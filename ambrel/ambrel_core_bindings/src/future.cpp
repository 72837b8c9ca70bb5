#include "ambrel_core_bindings/future.hpp"

#include <cstdio>

namespace ambrel_core_bindings {

ContinuationMap& continuation_handles() {
  static ContinuationMap* const map = new ContinuationMap();  // lives as long as the process
  return *map;
}

void future_continuation_callback(std::uint64_t data, std::int8_t poll_code) {
  std::optional<runtime::Continuation<std::int8_t>> continuation;
  try {
    continuation.emplace(continuation_handles().remove(data));
  } catch (const EngineInternalError&) {
    std::printf("future_continuation_callback: invalid continuation handle %llu\n",
                static_cast<unsigned long long>(data));
    std::fflush(stdout);
    return;
  }
  continuation->resume(poll_code);
}

}  // namespace ambrel_core_bindings
