#include "feature_store/store.hpp"

#include <exception>
#include <string>

#include "diagnostics/issue.hpp"
#include "runtime/errors.hpp"

namespace feature_store {

void StoreTask::cancel() const {
  for (const auto& weak : effects_) {
    if (auto effect = weak.lock()) effect->cancel();
  }
}

bool StoreTask::is_running() const {
  for (const auto& weak : effects_) {
    auto effect = weak.lock();
    if (effect && !effect->task.is_finished()) return true;
  }
  return false;
}

namespace detail {

void report_effect_failure(const std::exception_ptr& error) {
  if (!error || runtime::is_cancellation(error)) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    diagnostics::report_issue(std::string("An effect failed: ") + e.what());
  } catch (...) {
    diagnostics::report_issue("An effect failed with an unknown error");
  }
}

}  // namespace detail
}  // namespace feature_store
