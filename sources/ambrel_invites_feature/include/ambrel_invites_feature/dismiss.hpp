#pragma once
// Asking whatever presents a feature to close it. A feature that can close
// itself calls it from an effect; the window or sheet that shows the feature
// decides what closing means. Nothing presents a feature by default: the live
// value then reports an issue and does nothing.

#include <functional>
#include <string_view>

#include "runtime/task.hpp"

namespace ambrel_invites_feature {

struct DismissEffect {
  static constexpr std::string_view dependency_key = "dismiss";
  /// Reports "A feature asked to be closed, but nothing presents it" and returns.
  static DismissEffect live_value();
  /// Reports "Unimplemented: 'DismissEffect.dismiss'".
  static DismissEffect test_value();

  /// May be called from any thread.
  std::function<runtime::Awaitable<void>()> dismiss;
};

/// Closes a feature: through `dismiss` when one is given, else through the
/// `dismiss` dependency in force when it runs.
runtime::Awaitable<void> dismiss_feature(std::function<runtime::Awaitable<void>()> dismiss);

}  // namespace ambrel_invites_feature
