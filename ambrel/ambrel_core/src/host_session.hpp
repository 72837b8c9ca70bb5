// The host's side of the session protocol: what a session connection and its
// streams offer the host, the values its stream handlers share, and the
// handler of one stream (`serve_session`): the 99-byte request, admission,
// the port and rate checks, then forwarding to 127.0.0.1 (and, for media,
// the relay of the connection's datagrams to the local media port).
//
// Threading: everything runs on the engine runtime's executor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "control.hpp"
#include "forward.hpp"
#include "media.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

namespace ambrel_core::host {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

/// Session streams a guest may have pending per minute (also the burst).
inline constexpr double kSessionsPerMinute = 30;
/// How long a stream has for its request once its connection is admitted,
/// and how long the host waits for a local connection or a media answer.
inline constexpr runtime::Duration kStreamLimit = std::chrono::seconds(10);
/// Room of the channel on which stream handlers report admitted groups.
inline constexpr std::size_t kAdmittedRoom = 16;
/// The media answer: set up, or not.
inline constexpr std::uint8_t kMediaReady = 0x00;
inline constexpr std::uint8_t kMediaUnavailable = 0x01;

/// A session stream as its handler uses it: the request is read whole, the
/// media answer written, then the stream is forwarded.
class SessionStream : public forward::PeerStream {
 public:
  /// Fills `out`; false when the stream ends first or fails.
  virtual Awaitable<bool> read_exact(std::span<std::uint8_t> out) = 0;
};

/// A peer connection as the host's tasks use it: control requests, session
/// streams and media datagrams.
class PeerConnection : public control::PeerChannel {
 public:
  virtual std::string alpn() const = 0;
  /// The next session stream; nullptr once the connection is closed or lost.
  virtual Awaitable<std::unique_ptr<SessionStream>> accept_session() = 0;
  /// The connection's datagrams for the media relay.
  virtual std::shared_ptr<media::DatagramLink> datagrams() = 0;
};

/// What the stream handlers of one session connection share with each other
/// and with the connection's task.
struct ConnectionValues {
  explicit ConnectionValues(runtime::Sender<Key> sender) : admitted(std::move(sender)) {}

  /// The group the connection was first admitted for; set once.
  std::optional<Key> claim_group(const Key& group);  // the group it already held, if another
  /// Claims the connection's one media session; false when it was claimed.
  bool claim_media() { return !media.exchange(true); }

  std::mutex group_mutex;
  std::optional<Key> group;
  std::atomic<bool> media{false};
  runtime::Sender<Key> admitted;  // to the connection's task
};

/// One token from the group's session limiter (made full on its first use).
bool session_allowed(control::ServeContext& ctx, const Key& group);

/// Handles one session stream: reads the request before `deadline`, then
/// admits, checks and forwards; closes the connection with 1 "not admitted"
/// or 5 "one group per connection" as the protocol says. Never fails.
Awaitable<void> serve_session(std::unique_ptr<SessionStream> stream, std::shared_ptr<PeerConnection> connection,
                              std::shared_ptr<ConnectionValues> values, std::shared_ptr<control::ServeContext> ctx,
                              runtime::Instant deadline);

}  // namespace ambrel_core::host
