/*
 * Closes a feature through the callback passed in or, when that is empty, through the
 * DismissEffect dependency.
 */
#include "ambrel_invites_feature/dismiss.hpp"

#include "dependencies/dependencies.hpp"
#include "dependencies/unimplemented.hpp"
#include "diagnostics/issue.hpp"

namespace ambrel_invites_feature {

DismissEffect DismissEffect::live_value() {
  return {.dismiss = []() -> runtime::Awaitable<void> {
    diagnostics::report_issue("A feature asked to be closed, but nothing presents it");
    co_return;
  }};
}

DismissEffect DismissEffect::test_value() {
  return {.dismiss = dependencies::unimplemented("DismissEffect", "dismiss")};
}

// Taken by value so that the callback stays alive in the coroutine's own frame while it is
// awaited.
runtime::Awaitable<void> dismiss_feature(std::function<runtime::Awaitable<void>()> dismiss) {
  if (dismiss) {
    co_await dismiss();
    co_return;
  }
  auto presenter = dependencies::get<DismissEffect>();
  co_await presenter->dismiss();
}

}  // namespace ambrel_invites_feature
