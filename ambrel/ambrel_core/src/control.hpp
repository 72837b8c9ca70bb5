// The control protocol over a connection: framed messages on one
// bidirectional stream, the host's handler and the requester's exchange.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "admission.hpp"
#include "control_messages.hpp"
#include "engine_core.hpp"
#include "host_state.hpp"
#include "runtime/clock.hpp"

namespace ambrel_core::control {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

/// One bidirectional stream of a connection. Failures carry the transport's text.
class BiStream {
 public:
  virtual ~BiStream() = default;
  /// Fills `out` completely, or fails when the stream ends first.
  virtual Awaitable<Result<>> read_exact(std::span<std::uint8_t> out) = 0;
  virtual Awaitable<Result<>> write_all(std::span<const std::uint8_t> bytes) = 0;
  /// Finishes the sending side; the peer then sees the end of the stream.
  virtual Awaitable<Result<>> finish() = 0;
};

/// What the control protocol needs of a peer connection.
class PeerChannel : public admission::KeyingMaterialSource {
 public:
  virtual Awaitable<std::unique_ptr<BiStream>> open_bi() = 0;    // nullptr on failure
  virtual Awaitable<std::unique_ptr<BiStream>> accept_bi() = 0;  // nullptr on failure
  /// Completes once the connection is closed (by either side).
  virtual Awaitable<void> closed() = 0;
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
};

/// Serialises, frames and writes one message, then finishes the stream.
Awaitable<Result<>> write_message(BiStream& stream, const Bytes& body, std::size_t limit);
/// Reads one frame's body of at most `limit` bytes.
Awaitable<Result<Bytes>> read_message(BiStream& stream, std::size_t limit);

/// What the handler shares with every control connection of one serve call.
struct ServeContext {
  std::shared_ptr<EngineCore> core;  // the host's identity and state
  std::string host_name;             // already cleaned
  Ports served_ports;
  std::optional<std::uint16_t> media_port;
  runtime::Clock* clock = nullptr;
  RequestLimiter limiter;

  std::mutex owner_endpoints_mutex;
  KeySet owner_endpoints;  // endpoint ids that proved an owner group

  std::mutex session_limiters_mutex;
  std::unordered_map<Key, std::unique_ptr<TokenBucket>, KeyHash> session_limiters;  // per guest group

  std::mutex waiting_mutex;
  std::unordered_map<Key, std::uint64_t, KeyHash> waiting;  // connections waiting for admission, per peer

  ServeContext(std::shared_ptr<EngineCore> c, std::string name, Ports ports, runtime::Clock& clk);
};

/// Answers one request; `now` is the wall clock in seconds since 1970.
ControlAnswer answer_request(ServeContext& ctx, PeerChannel& connection, const ControlRequest& request,
                             std::uint64_t now);

/// The host's side of one control connection, bounded by `deadline`.
Awaitable<void> handle_connection(PeerChannel& connection, ServeContext& ctx, runtime::Instant deadline);

/// The requester's side of one exchange over an established connection:
/// writes `request`, reads the answer, closes the connection with 0 "done".
/// A refusal becomes the Refused error.
Awaitable<Result<ControlAnswer>> exchange(PeerChannel& connection, const ControlRequest& request);

/// An owner request over an established connection, with the owner proof made
/// by `own_id` with the owner group's secret key.
Awaitable<Result<ControlAnswer>> owner_exchange(PeerChannel& connection, const Key& own_id,
                                                const Key& owner_secret_key, OwnerRequest request);

}  // namespace ambrel_core::control
