/*
 * Carries relay protocol messages over a WebSocket in both directions. Incoming binary messages
 * are decoded with the connection's protocol version and key cache, while a Close or the end of
 * the socket ends the sequence and other messages are skipped. Outgoing messages are encoded into
 * the socket's queue by send(), and a later flush() or try_flush() pushes them on. Socket failures
 * come back as StreamError with the socket's own error as their source.
 */
#include "pellok_relay/client_conn.hpp"

#include "runtime/until.hpp"

namespace pellok_relay {

const diagnostics::ErrorDomain& error_domain(SendErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "SendError",
      {{SendErrc::StreamError, "StreamError", "Stream error"},
       {SendErrc::ExceedsMaxPacketSize, "ExceedsMaxPacketSize", "Exceeds max packet size"},
       {SendErrc::EmptyPacket, "EmptyPacket", "Attempted to send empty packet"}}};
  return domain;
}

const diagnostics::ErrorDomain& error_domain(RecvErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "RecvError", {{RecvErrc::Protocol, "Protocol", ""}, {RecvErrc::StreamError, "StreamError", "Stream error"}}};
  return domain;
}

namespace {

using Received = std::optional<diagnostics::Result<protos::RelayToClientMessage>>;

// What a WebSocket message means to recv(): a frame, the end, or nothing (a message to skip).
std::optional<Received> frame_of(diagnostics::Result<std::optional<ws::Message>> message,
                                 protos::ProtocolVersion version, KeyCache& key_cache) {
  if (!message) return Received(diagnostics::Error(RecvErrc::StreamError).with_source(std::move(message).error()));
  // The result is an engaged outer optional around an empty Received, so the callers stop and
  // report the end. The bare std::nullopt on the next line leaves the outer optional empty, which
  // makes them read another message.
  if (!*message || (*message)->opcode == ws::Opcode::Close) return Received();
  if ((*message)->opcode != ws::Opcode::Binary) return std::nullopt;
  auto decoded = protos::decode((*message)->payload, version, &key_cache);
  if (!decoded) return Received(diagnostics::Error(RecvErrc::Protocol).with_source(std::move(decoded).error()));
  return Received(std::move(decoded));
}

}  // namespace

runtime::Awaitable<std::optional<diagnostics::Result<protos::RelayToClientMessage>>> RelayClientConn::recv() {
  for (;;) {
    auto message = co_await socket_->next();
    if (auto frame = frame_of(std::move(message), version_, key_cache_)) co_return std::move(*frame);
  }
}

// The outer optional is empty when the socket has nothing ready. An engaged outer optional with an
// empty inner one means the connection has ended, so callers must test the two levels separately.
std::optional<std::optional<diagnostics::Result<protos::RelayToClientMessage>>> RelayClientConn::try_recv() {
  for (;;) {
    auto message = socket_->try_next();
    if (!message) return std::nullopt;
    if (auto frame = frame_of(std::move(*message), version_, key_cache_)) return frame;
  }
}

diagnostics::Result<void> RelayClientConn::send(const protos::ClientToRelayMessage& message) {
  const std::size_t len = protos::encoded_len(message);
  // The size limit and the ban on empty contents apply to datagrams alone; other message kinds go
  // straight to the queue.
  if (const auto* d = std::get_if<protos::OutgoingDatagrams>(&message)) {
    if (len > protos::kMaxPacketSize) {
      return diagnostics::Error(SendErrc::ExceedsMaxPacketSize, "Exceeds max packet size (" +
                                                                    std::to_string(protos::kMaxPacketSize) +
                                                                    "): " + std::to_string(len))
          .with_field("size", std::to_string(len));
    }
    if (d->datagrams.contents.empty()) return diagnostics::Error(SendErrc::EmptyPacket);
  }
  // len must be exactly what encode_into() writes, since it sizes the span that the message is
  // encoded into.
  auto queued = socket_->queue_with(ws::Opcode::Binary, len,
                                    [&](std::span<std::uint8_t> out) { protos::encode_into(message, out); });
  if (!queued) return diagnostics::Error(SendErrc::StreamError).with_source(std::move(queued).error());
  return {};
}

runtime::Awaitable<diagnostics::Result<void>> RelayClientConn::flush() {
  auto written = co_await socket_->flush();
  if (!written) co_return diagnostics::Error(SendErrc::StreamError).with_source(std::move(written).error());
  co_return diagnostics::Result<void>{};
}

diagnostics::Result<bool> RelayClientConn::try_flush() {
  auto written = socket_->try_flush();
  if (!written) return diagnostics::Error(SendErrc::StreamError).with_source(std::move(written).error());
  return *written;
}

runtime::Awaitable<diagnostics::Result<void>> RelayClientConn::close(std::chrono::milliseconds wait_for_server) {
  // A close that is already under way must not be queued a second time.
  if (!socket_->closing()) socket_->queue_close(1000);
  auto flushed = co_await socket_->flush();
  // A server that never answers the close does not keep the connection: the wait is bounded.
  if (flushed && !socket_->close_received()) {
    // The socket is a parameter and not a capture, because parameters are copied into the
    // coroutine frame while captures stay in the lambda object.
    auto drain = [](ws::WebSocket* s) -> runtime::Awaitable<void> {
      for (;;) {
        auto m = co_await s->next();
        if (!m || !*m || (*m)->opcode == ws::Opcode::Close) co_return;
      }
    };
    (void)co_await runtime::within(wait_for_server, drain(socket_.get()));
  }
  (void)co_await socket_->stream().shutdown();
  // The stream is shut down and closed even after a failed flush; that error is kept and returned
  // only afterwards.
  socket_->stream().close();
  if (!flushed) co_return diagnostics::Error(SendErrc::StreamError).with_source(std::move(flushed).error());
  co_return diagnostics::Result<void>{};
}

}  // namespace pellok_relay
