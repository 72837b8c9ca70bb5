#include "ambrel_invites_feature/dismiss.hpp"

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

}  // namespace ambrel_invites_feature
