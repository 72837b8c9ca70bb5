// The socket actor: the socket's one coordinating task. It forwards resolve requests and new
// connections to the remote map, starts network-report runs (periodic, after network changes,
// on request), stores and publishes the direct addresses, and handles network changes: a major
// one rebinds the IP transports and tells the relay actor; a change seen while the network has
// no usable default route waits (see NetworkChangeDeferral).
//
// Each wait looks at ten sources in a rotating order that starts at a random source, so none
// starves the others; a source that has ended is not looked at again.
//
// The endpoint made over a socket starts the socket's actor (start_socket_actor) once
// Socket::spawn made the socket.
//
// Threads: everything here runs on the socket's executor, on the actor's task.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "network_change_deferral.hpp"
#include "pellok/net_report.hpp"
#include "pellok/socket.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/time.hpp"

namespace pellok {

inline constexpr std::size_t kAddrUpdateTriggerCapacity = 8;

// Starts network-report runs one at a time: a reason that comes while a run holds the permit
// waits as the pending reason (a later one replaces it) until the run's end triggers the actor.
class DirectAddrUpdater {
 public:
  DirectAddrUpdater(std::shared_ptr<Socket> socket, std::shared_ptr<NetReportRunner> runner,
                    runtime::Sender<std::monostate> trigger, runtime::CancellationToken token);

  // Starts a run for `reason`, or keeps it pending. With no relay to report on (or no runner)
  // the direct addresses are stored at once; true then: the periodic timer is to start afresh.
  bool schedule(UpdateReason reason);
  // A run ended or a trigger came: starts the pending reason's run when no run is going on.
  void on_trigger();
  [[nodiscard]] std::optional<UpdateReason> pending() const noexcept { return pending_; }
  [[nodiscard]] runtime::Sender<std::monostate> trigger() const { return trigger_; }

 private:
  void start(UpdateReason reason, runtime::SemaphorePermit permit);

  std::shared_ptr<Socket> socket_;
  std::shared_ptr<NetReportRunner> runner_;
  runtime::Sender<std::monostate> trigger_;
  runtime::CancellationToken token_;
  runtime::Semaphore permit_{1};
  std::optional<UpdateReason> pending_;
};

struct SocketActorInputs {
  std::shared_ptr<Socket> socket;
  runtime::Receiver<SocketActorMessage> inbox;
  std::shared_ptr<DirectAddrUpdater> updater;
  runtime::Receiver<std::monostate> triggers;
  std::function<std::uint64_t()> draw;  // random bits: the timer's period and the rotation's start
  runtime::CancellationToken token;
};

// Runs until `token` is cancelled.
runtime::Awaitable<void> run_socket_actor(SocketActorInputs inputs);

// Starts the actor of `handle`'s socket on the socket's executor, taking the handle's
// actor_start; a handle without one (its actor started already) is left as it is.
void start_socket_actor(SocketHandle& handle);

}  // namespace pellok
