// Notices to the owner when someone starts or ends a session here: who (one
// of the owner's devices, a named guest, a guest without a name) and what
// (viewing the screen, connected with Remote Login, disconnected).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel_hosting/shared_state.hpp"
#include "runtime/task.hpp"

namespace ambrel_hosting {

struct AmbrelSessionNotice {
  enum class Kind { Connected, Disconnected };
  Kind kind = Kind::Connected;
  AmbrelOpenSession session;

  /// "One of your devices", "A guest" (empty name), or the guest's name as it is.
  std::string title() const;
  /// "has disconnected", "is connected with Remote Login", "is viewing your screen".
  std::string_view body() const;
  /// Connections sound; disconnections are silent.
  bool sound() const { return kind == Kind::Connected; }
  bool operator==(const AmbrelSessionNotice&) const = default;

  /// The notices for a change of the open sessions: a connection for each
  /// session new in `to` (in its order), then a disconnection for each
  /// session gone from `from` (in its order); a session listed several times
  /// gives at most one notice.
  static std::vector<AmbrelSessionNotice> notices(const std::vector<AmbrelOpenSession>& from,
                                                  const std::vector<AmbrelOpenSession>& to);
};

/// Shows session notices. Neither operation fails; a notice that cannot be
/// shown is dropped. Each notice is one notification of its own.
struct AmbrelSessionNoticeClient {
  static constexpr std::string_view dependency_key = "ambrelSessionNotices";
  /// live() on the application pool.
  static AmbrelSessionNoticeClient live_value();
  /// Each operation reports "Unimplemented: 'AmbrelSessionNoticeClient.<name>'" and returns.
  static AmbrelSessionNoticeClient test_value();

  /// Called once at the start of each hosting attempt.
  std::function<runtime::Awaitable<void>()> prepare;
  std::function<runtime::Awaitable<void>(AmbrelSessionNotice)> post;

  /// The desktop's notification server on the session bus; bus work on `ex`.
  static AmbrelSessionNoticeClient live(runtime::Executor ex);
};

}  // namespace ambrel_hosting
