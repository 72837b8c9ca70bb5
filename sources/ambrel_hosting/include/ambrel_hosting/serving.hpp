// The engine host that serves now, so that the quit path and SIGTERM, which
// cannot reach the hosting task, can still tell the peers that this computer
// is leaving, and a bounded way to do so.
//
// Threads: every operation from any thread; set and clear are atomic against
// the start of an announcement, and an announcement in progress keeps its
// host whatever is set or cleared meanwhile.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "ambrel_core_bindings/objects.hpp"
#include "runtime/task.hpp"

namespace ambrel_hosting {

/// How a leaving announcement ended; only Announced means the peers were told.
enum class LeavingAnnouncement { NothingHosted, Announced, Failed, TimedOut };

class Serving {
 public:
  /// The process's one instance.
  static Serving& shared();

  /// Replaces the host (the previous one is released, not closed).
  void set(std::shared_ptr<ambrel_core_bindings::AmbrelHostProtocol> host);
  /// Forgets the host (released, not closed).
  void clear();
  std::shared_ptr<ambrel_core_bindings::AmbrelHostProtocol> host() const;

  /// The host's leaving announcement; at once without a host. Never fails: a failed
  /// announcement is answered Failed.
  runtime::Awaitable<LeavingAnnouncement> announce_leaving();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ambrel_core_bindings::AmbrelHostProtocol> host_;
};

/// How long a leaving announcement may hold up its caller.
inline constexpr std::chrono::seconds kLeavingBound{3};

/// Announces that this computer is leaving: returns when the announcement
/// has ended or, when it is slow, once kLeavingBound (runtime clock) has passed
/// and the cancelled announcement has wound down (the engine's own bound
/// decides how soon). Never fails; may run several times, also at once.
runtime::Awaitable<void> announce_leaving(Serving& serving = Serving::shared());

/// announce_leaving(), telling how the announcement ended (TimedOut also when this caller was
/// cancelled meanwhile), for callers that report it.
runtime::Awaitable<LeavingAnnouncement> leaving_announcement(Serving& serving = Serving::shared());

}  // namespace ambrel_hosting
