// A QUIC connection as a remote-state actor uses it: only the operations that opening,
// registering, selecting and punching paths need. The socket adapts its QUIC connections to
// this; tests drive the actor's rules with a scripted connection on a manual clock.
//
// Every operation is called on the actor's task; none waits except closed() and
// received_beyond(). A connection that
// is gone (alive() false) is skipped by every rule of the actor.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "diagnostics/result.hpp"
#include "quic/connection.hpp"
#include "quic/path.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/task.hpp"

namespace pellok {

// What a closed connection leaves: the final statistics of each of its paths.
using ConnectionCloseInfo = std::vector<std::pair<quic::PathId, quic::PathStats>>;

class RemoteConnection {
 public:
  virtual ~RemoteConnection();

  // Unique among live connections, stable for the connection's life.
  [[nodiscard]] virtual std::uint64_t id() const = 0;
  // False once the connection is gone (the actor keeps no connection alive).
  [[nodiscard]] virtual bool alive() const = 0;
  // Client: this endpoint dialled it.
  [[nodiscard]] virtual quic::Side side() const = 0;

  [[nodiscard]] virtual std::vector<quic::PathInfo> paths() const = 0;
  [[nodiscard]] virtual std::optional<quic::PathInfo> path(quic::PathId id) const = 0;
  // Opens a path to `remote` with `initial` status, or names the one already going there. The
  // outcome when it is known at once (a refusal, or a failed validation); none while the
  // validation runs or once it succeeded.
  virtual std::optional<quic::PathError> open_path(const quic::Address& remote, quic::PathStatus initial) = 0;
  // Abandons the path with an application code; false when refused.
  virtual bool close_path(quic::PathId id, std::uint64_t code) = 0;
  virtual void set_path_status(quic::PathId id, quic::PathStatus status) = 0;
  // Sets the path's idle timeout and restarts its idle timer.
  virtual void set_path_idle_timeout(quic::PathId id, std::chrono::nanoseconds timeout) = 0;
  // Queues a PING on the path.
  virtual void ping_path(quic::PathId id) = 0;
  // Live, or retained a while after the path was discarded.
  [[nodiscard]] virtual std::optional<quic::PathStats> path_stats(quic::PathId id) const = 0;
  // Completes once path `id` has received more than `seen` packets, or once the path or the
  // connection is gone (at once when either holds already). Keeps no connection open.
  virtual runtime::Awaitable<void> received_beyond(quic::PathId id, std::uint64_t seen) = 0;

  [[nodiscard]] virtual runtime::BroadcastReceiver<quic::PathEvent> path_events() const = 0;
  // One item each time a hole-punching round may be worth starting.
  [[nodiscard]] virtual runtime::BroadcastReceiver<std::uint64_t> punch_requests() const = 0;
  // Completes once, when the connection has closed.
  virtual runtime::Awaitable<ConnectionCloseInfo> closed() = 0;

  // NAT traversal.
  [[nodiscard]] virtual bool nat_traversal_enabled() const = 0;
  // This side's advertised candidates.
  [[nodiscard]] virtual std::vector<quic::Address> nat_candidates() const = 0;
  virtual diagnostics::Result<void, quic::NatTraversalError> add_nat_candidate(const quic::Address& local) = 0;
  virtual void remove_nat_candidate(const quic::Address& local) = 0;
  [[nodiscard]] virtual diagnostics::Result<std::vector<quic::Address>, quic::NatTraversalError>
  remote_nat_candidates() const = 0;
  virtual diagnostics::Result<std::vector<quic::Address>, quic::NatTraversalError> initiate_nat_traversal_round() = 0;
};

}  // namespace pellok
