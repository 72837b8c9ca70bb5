// The host's task for one incoming connection (`serve_connection`): the
// handshake within the admission time, the limits on connections waiting for
// admission, the control handler for control connections, and the
// supervision of session connections (their streams, their admission, the
// guest's access end).
//
// A permit is taken only once the handshake has told who the peer is: an
// attempt that never completes its handshake (a first flight sent by anyone,
// from anywhere) must not hold what is kept for the owner's devices. Attempts
// still handshaking are bounded by the transport instead, which asks for
// proof of the address (Retry) once many are in progress.
//
// Threading: everything runs on the engine runtime's executor; the serve
// context's tables each have their own lock, never two held at once.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "control.hpp"
#include "host_session.hpp"
#include "runtime/semaphore.hpp"

namespace ambrel_core::host {

/// The bounds on connections that wait for admission.
struct ServeLimits {
  static constexpr std::size_t kRegularPermits = 32;
  /// Taken only when every regular permit is; kept for the owner's devices.
  static constexpr std::size_t kOverflowPermits = 8;
  static constexpr std::uint64_t kWaitingPerPeer = 4;
  /// The handshake and the first admitted stream of a connection must come
  /// within this time of the attempt.
  static constexpr runtime::Duration kAdmissionTime = std::chrono::seconds(10);
  /// An access end is never armed further ahead than this (ten years).
  static constexpr std::uint64_t kLongestAccessWait = 315'360'000;
};

/// An incoming connection attempt.
class IncomingAttempt {
 public:
  virtual ~IncomingAttempt() = default;
  /// Runs the handshake; nullptr when it fails.
  virtual Awaitable<std::shared_ptr<PeerConnection>> accept() = 0;
};

/// The two pools of permits of one serve call. Copies share the pools.
struct PermitPools {
  runtime::Semaphore regular{ServeLimits::kRegularPermits};
  runtime::Semaphore overflow{ServeLimits::kOverflowPermits};
};

/// The next incoming attempt; nullptr once the endpoint is closed.
using NextAttempt = std::function<Awaitable<std::unique_ptr<IncomingAttempt>>()>;

/// The accept loop of a serve call: each attempt's connection task runs on its
/// own with the serve call's permit pools. Returns when `next` yields no attempt.
Awaitable<void> accept_connections(NextAttempt next, std::shared_ptr<control::ServeContext> ctx);

/// Remembers an endpoint of the owner's devices (it may take an overflow permit).
void note_owner_endpoint(control::ServeContext& ctx, const Key& endpoint);

/// Serves one attempt. After its handshake the connection takes a regular
/// permit, or else (only for a known owner endpoint) an overflow one, or is
/// closed with code 7; the permit goes back when the connection no longer
/// waits for admission. Never fails.
Awaitable<void> serve_connection(std::unique_ptr<IncomingAttempt> attempt, PermitPools pools,
                                 std::shared_ptr<control::ServeContext> ctx);

}  // namespace ambrel_core::host
