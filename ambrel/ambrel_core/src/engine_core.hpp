// The engine object behind both a host and a client: its identity, the host's
// people in one watched state value, its events, its open sessions, and the
// shutdown signal that ends every waiting operation.
//
// Threading: every member may be used from any thread. The state is changed
// only through update_state(), which serialises writers; readers take a
// snapshot. The three waiting operations run on the engine runtime (or in the
// first poll of their future) and are served one call at a time each.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "crypto/ed25519.hpp"
#include "host_state.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/watch.hpp"

namespace ambrel_core {

namespace endpoint {
struct Network;
}  // namespace endpoint

struct EngineCore {
  /// Events kept for a receiver that does not keep up.
  static constexpr std::size_t kEventRoom = 64;

  explicit EngineCore(const Key& secret);
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  const crypto::Ed25519Seed secret_key;  // wiped when the core goes
  const Key public_key;

  /// Cancelled when the endpoint shuts down (close() cancels it).
  runtime::CancellationToken shutdown;

  /// The peer endpoint and what hangs on it; null for a core made without
  /// one (tests), whose operations past their argument checks cannot connect.
  /// Set once, before the core is shared.
  std::shared_ptr<endpoint::Network> network;

  /// The current host state. The snapshot never changes; a change makes a new one.
  std::shared_ptr<const HostState> state() const { return state_sender_.get(); }
  /// How many changes of the state were published.
  std::uint64_t state_version() const { return state_sender_.version(); }
  /// A receiver of its own for a task that follows the state (which has seen
  /// the current version).
  runtime::WatchReceiver<std::shared_ptr<const HostState>> subscribe_state() const {
    return state_sender_.subscribe();
  }
  /// Runs `change` on a copy of the state under the state's write lock and
  /// publishes the copy when `change` returns true. Every publication counts
  /// as a change, whether or not the value differs. Returns what `change` did.
  bool update_state(const std::function<bool(HostState&)>& change);

  /// Sends an event to every receiver; a send that nobody takes is dropped.
  void send_event(HostEvent e);

  /// Ends every waiting operation; they answer absent from now on.
  void close() { shutdown.cancel(); }
  bool closed() const { return shutdown.is_cancelled(); }

 private:
  friend class SessionRegistration;
  friend boost::asio::awaitable<std::optional<Bytes>> guests_changed(std::shared_ptr<EngineCore>);
  friend boost::asio::awaitable<std::optional<std::vector<OpenSession>>> sessions_changed(
      std::shared_ptr<EngineCore>);
  friend boost::asio::awaitable<std::optional<HostEvent>> next_event(std::shared_ptr<EngineCore>);

  struct SessionEntry {
    std::uint64_t number = 0;
    OpenSession session;
  };

  std::mutex state_write_;  // the state's write lock
  runtime::WatchSender<std::shared_ptr<const HostState>> state_sender_;
  runtime::WatchReceiver<std::shared_ptr<const HostState>> state_receiver_;
  runtime::AsyncMutex state_receiver_lock_;

  runtime::BroadcastSender<HostEvent> event_sender_;
  runtime::BroadcastReceiver<HostEvent> event_receiver_;
  runtime::AsyncMutex event_receiver_lock_;

  std::mutex sessions_write_;  // the open sessions' write lock
  std::uint64_t next_session_number_ = 0;
  runtime::WatchSender<std::vector<SessionEntry>> session_sender_;
  runtime::WatchReceiver<std::vector<SessionEntry>> session_receiver_;
  runtime::AsyncMutex session_receiver_lock_;
};

/// An admitted session's entry in the open-session list, removed when this
/// is destroyed.
class SessionRegistration {
 public:
  /// Sends sessionOpened and appends the session; the name is absent for an
  /// owner group and the guest's name (empty when gone) otherwise.
  SessionRegistration(std::shared_ptr<EngineCore> core, const Key& group, std::uint16_t port, bool owner);
  ~SessionRegistration();
  SessionRegistration(const SessionRegistration&) = delete;
  SessionRegistration& operator=(const SessionRegistration&) = delete;

 private:
  std::shared_ptr<EngineCore> core_;
  std::uint64_t number_;
};

/// The kept guest list after a change of the state not yet returned (the
/// first call returns after the first change); absent once shut down, unless
/// a change not yet returned is there.
boost::asio::awaitable<std::optional<Bytes>> guests_changed(std::shared_ptr<EngineCore> core);
/// The open sessions after a change not yet returned; absent once shut down.
boost::asio::awaitable<std::optional<std::vector<OpenSession>>> sessions_changed(
    std::shared_ptr<EngineCore> core);
/// The next event (after a gap of events this receiver fell behind on, the
/// oldest one still kept); absent once shut down.
boost::asio::awaitable<std::optional<HostEvent>> next_event(std::shared_ptr<EngineCore> core);

}  // namespace ambrel_core
