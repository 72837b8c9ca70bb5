// Hole punching towards one remote: NAT traversal rounds on the connection the remote's actor
// chooses. A round with the same candidates on both sides as the last one waits until
// kHolepunchInterval after it; a round the connection cannot start for want of addresses is
// tried again kHolepunchRetry later. The actor asks again whenever something may have changed
// (candidates, paths, selection) and at next_deadline().
//
// A passive part: no clock (callers pass `now`), no waiting; it drives only the connection it is
// given. Threads: one owner (the remote's actor).
#pragma once

#include <chrono>
#include <optional>
#include <set>

#include "pellok/remote_connection.hpp"
#include "pellok/transport_addr.hpp"
#include "runtime/clock.hpp"

namespace pellok {

namespace remote_state {
inline constexpr auto kHolepunchInterval = std::chrono::seconds(5);
inline constexpr auto kHolepunchRetry = std::chrono::milliseconds(100);
}  // namespace remote_state

class HolePunching {
 public:
  // Starts a round on `connection` unless it has no remote candidates yet, or the last round had
  // the same candidates (this side's `local` ones and the remote's) and is younger than the
  // interval: the round is then scheduled for when the interval ends.
  void punch(RemoteConnection& connection, const std::set<SocketAddr>& local, runtime::Instant now);

  // When a scheduled round is due; none without one.
  [[nodiscard]] std::optional<runtime::Instant> next_deadline() const { return scheduled_; }
  // Whether a scheduled round is due at `now`; a due round is taken (the caller then punches).
  bool take_due(runtime::Instant now);

 private:
  struct Round {
    runtime::Instant at;
    std::set<SocketAddr> local_candidates;
    std::set<SocketAddr> remote_candidates;
  };

  std::optional<Round> last_;
  std::optional<runtime::Instant> scheduled_;
};

}  // namespace pellok
