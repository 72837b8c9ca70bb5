#pragma once
// An established, authenticated connection to one relay server: relay frames as WebSocket binary
// messages. Sending queues a frame and never writes; flush() writes every queued frame at once.
// Receiving skips text, ping and pong messages (the WebSocket answers pings with the next
// flush) and decodes binary messages with the connection's protocol version, checking endpoint
// ids through the connection's key cache.
//
// Threads: one coroutine receiving and any sending may use it at the same time, on the executor
// of its stream; flushes (close()'s among them) take turns, never writing at once. A cancelled
// recv() loses no frame.

#include <chrono>
#include <memory>
#include <optional>

#include "diagnostics/result.hpp"
#include "pellok_relay/protos/relay.hpp"
#include "pellok_relay/relay_map.hpp"
#include "pellok_relay/websocket.hpp"

namespace pellok_relay {

// Failures of send() and flush().
enum class SendErrc {
  StreamError = 1,       // "Stream error": the WebSocket failed or is closing; caused by its error
  ExceedsMaxPacketSize,  // "Exceeds max packet size (65536): <size>"; field size (type byte included)
  EmptyPacket,           // "Attempted to send empty packet"
};
const diagnostics::ErrorDomain& error_domain(SendErrc) noexcept;

// Failures of recv().
enum class RecvErrc {
  Protocol = 1,  // "RecvError::Protocol": a frame that does not decode; caused by its RelayFrameErrc
  StreamError,   // "Stream error": the WebSocket failed; caused by its error
};
const diagnostics::ErrorDomain& error_domain(RecvErrc) noexcept;

class RelayClientConn {
 public:
  RelayClientConn(std::unique_ptr<ws::WebSocket> socket, KeyCache key_cache, protos::ProtocolVersion version)
      : socket_(std::move(socket)), key_cache_(std::move(key_cache)), version_(version) {}

  // The next frame; none at the end of the stream, and after the server's close. A frame that
  // does not decode is RecvErrc::Protocol and the next call reads the next message.
  runtime::Awaitable<std::optional<diagnostics::Result<protos::RelayToClientMessage>>> recv();
  // recv() without reading: what it would return when the bytes read already hold it; none
  // (the outer optional) when it would have to read.
  std::optional<std::optional<diagnostics::Result<protos::RelayToClientMessage>>> try_recv();

  // Queues one frame. A datagram frame longer than 65536 bytes (type byte included) is
  // ExceedsMaxPacketSize, one without datagram bytes EmptyPacket; once the closing handshake
  // has begun, StreamError. A refused frame is dropped and the WebSocket stays as it was.
  diagnostics::Result<void> send(const protos::ClientToRelayMessage& message);
  // Writes every queued frame; SendErrc::StreamError on failure.
  runtime::Awaitable<diagnostics::Result<void>> flush();
  // flush() without waiting: true when every queued frame went out at once, false when flush()
  // is to write the rest; SendErrc::StreamError on failure.
  diagnostics::Result<bool> try_flush();
  // The closing handshake: a close (1000) unless one began already, what is queued written,
  // incoming messages dropped until the server's close or the end of the stream (for at most
  // `wait_for_server`), then the stream shut down and closed.
  runtime::Awaitable<diagnostics::Result<void>> close(std::chrono::milliseconds wait_for_server = std::chrono::seconds(1));

  [[nodiscard]] protos::ProtocolVersion version() const noexcept { return version_; }
  [[nodiscard]] ws::WebSocket& websocket() noexcept { return *socket_; }

 private:
  std::unique_ptr<ws::WebSocket> socket_;
  KeyCache key_cache_;
  protos::ProtocolVersion version_;
};

}  // namespace pellok_relay
