#pragma once
// A small RFC 6455 WebSocket over a byte stream, for relay connections (the client role) and the
// test relay server (the server role). Unlike a general-purpose WebSocket it never writes on its
// own: frames are queued and reach the network only with an explicit flush, as one gathered
// write; a received close queues the answering close, and a received ping leaves its pong to go
// with the next flush (the latest ping's only: a ping that comes before the pong of the one
// before went out replaces it, as RFC 6455 allows, so pings a peer floods do not pile up). A
// message's length is checked against the limit from its frame header, before any of it is
// buffered. A message that arrives in one frame shares the read buffer (no copy); fragmented
// messages are joined.
//
// Threads: everything on the stream's executor; one reading coroutine at a time. Writes never
// overlap: a flush() called while another writes waits for it to end and then writes what is
// queued by then, and try_flush() writes nothing while a flush is under way. A cancelled next()
// takes no message; a flush() cancelled while it waits for its turn takes nothing, one cancelled
// while it writes leaves the WebSocket unusable.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "diagnostics/result.hpp"
#include "pellok_http/byte_stream.hpp"
#include "pellok_relay/datagrams.hpp"
#include "runtime/clock.hpp"
#include "runtime/notify.hpp"

namespace pellok_relay::ws {

using runtime::Awaitable;

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };
enum class Role { Client, Server };

enum class WebSocketErrc {
  Protocol = 1,     // the peer broke RFC 6455; the detail says how
  MessageTooLarge,  // a message longer than the limit
  AlreadyClosed,    // the closing handshake has begun: nothing more can be sent
  Io,               // the stream underneath failed; the source says why
  Upgrade,          // the answer to the upgrade breaks RFC 6455; the detail says how
};
const diagnostics::ErrorDomain& error_domain(WebSocketErrc) noexcept;

struct WebSocketSettings {
  std::size_t max_message_size = 1024 * 1024;     // incoming, payload bytes
  std::size_t max_frame_size = 4 * 1024 * 1024;   // outgoing; longer messages are refused
};

struct Message {
  Opcode opcode = Opcode::Binary;  // Text, Binary, Ping, Pong or Close
  SharedBytes payload;             // for Close: the reason text after the code
  std::optional<std::uint16_t> close_code;
};

// The "Sec-WebSocket-Accept" value for a "Sec-WebSocket-Key".
[[nodiscard]] std::string accept_key(std::string_view key);
// 16 fresh random bytes in base64.
[[nodiscard]] std::string new_key();

class WebSocket {
 public:
  // Over `stream` after the upgrade; `leftover`: bytes read past the upgrade's head.
  WebSocket(std::unique_ptr<pellok_http::ByteStream> stream, std::vector<std::uint8_t> leftover, Role role,
            WebSocketSettings settings = {});
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next message, control messages included; none at the end of the stream and after a
  // close was received. Fails with Protocol, MessageTooLarge or Io.
  Awaitable<diagnostics::Result<std::optional<Message>>> next();
  // next() without reading: the next message when the bytes read already hold it (or the end,
  // when the stream ended), none when more bytes are needed.
  std::optional<diagnostics::Result<std::optional<Message>>> try_next();

  // Queues a message as one final frame (masked in the client role). AlreadyClosed once a close
  // was sent or received; MessageTooLarge above max_frame_size.
  diagnostics::Result<void> queue(Opcode opcode, std::span<const std::uint8_t> payload);
  // Queues a frame whose payload of `length` bytes `write` fills in place; one allocation.
  template <class Write>
  diagnostics::Result<void> queue_with(Opcode opcode, std::size_t length, Write&& write);
  // Queues a close with `code` (and no reason), unless one was sent already.
  void queue_close(std::uint16_t code);

  // Writes everything queued (and the pending pong) in one gathered write, after a flush under
  // way has ended.
  Awaitable<diagnostics::Result<void>> flush();
  // Writes what is queued without waiting, as far as the stream takes it at once: true when
  // all of it went out, false when flush() is to write the rest (or a flush is running). Fails
  // as flush() does.
  diagnostics::Result<bool> try_flush();

  // Frees what its buffers keep for the next messages and returns their bytes: the outbox, which
  // the largest flush so far grew (unless a flush runs or frames wait), the stream's own buffers
  // (ByteStream::give_back_buffers), and the read chunks kept for reuse. For a connection gone
  // idle; the next message allocates what it needs again.
  std::size_t give_back_buffers();
  // Returns once a whole `idle` has passed without a write, at most twice `idle` after the last
  // (on the runtime kit's current clock, waking once each `idle` while writes go on, never for
  // each write), having given the buffers back: their bytes. Writes are flushes and try_flushes
  // that handed the stream bytes.
  Awaitable<std::size_t> give_back_when_idle(runtime::Duration idle);

  [[nodiscard]] bool close_received() const noexcept { return close_received_; }
  [[nodiscard]] bool closing() const noexcept { return close_sent_ || close_received_; }
  [[nodiscard]] pellok_http::ByteStream& stream() noexcept { return *stream_; }

 private:
  struct Reader;
  // Takes the next message from the bytes read; none when it needs `need` bytes in all.
  std::optional<diagnostics::Result<std::optional<Message>>> parse_buffered(std::size_t& need);
  // Room for a frame header before a payload of `length` bytes.
  static std::size_t header_size(std::size_t length, bool masked) noexcept;
  // Appends a frame's header to the queue with room for its payload; the whole frame.
  diagnostics::Result<std::span<std::uint8_t>> frame_buffer(Opcode opcode, std::size_t length);
  void seal(std::span<std::uint8_t> frame, std::size_t length);
  diagnostics::Result<void> check_can_send(std::size_t length) const;
  // Moves the pending pong into the queue (or drops it once nothing more may be sent).
  void queue_pong();
  // A flush's write has ended: the next may begin.
  void end_write();

  std::unique_ptr<pellok_http::ByteStream> stream_;
  Role role_;
  WebSocketSettings settings_;
  std::unique_ptr<Reader> reader_;
  // Frames back to back in a buffer kept from flush to flush (until give_back_buffers()): each
  // byte is written before it is sent, so the buffer is never zero-filled, and a flush is one
  // contiguous write.
  struct Outbox {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;
    std::size_t frames = 0;
    std::size_t sent = 0;  // the first bytes, already written by try_flush()
    // Room for `n` more bytes at the end (counted in `size` at once).
    std::uint8_t* grow(std::size_t n);
    // Empties it; a buffer grown unusually large is given back.
    void clear() noexcept;
    // Frees the buffer of an empty outbox; its bytes.
    std::size_t release() noexcept;
  };
  Outbox queue_;     // queued, not yet flushing
  Outbox flushing_;  // being written by flush()
  bool writing_ = false;  // flush() is writing
  runtime::Notify write_ended_;  // wakes flushes that wait for their turn
  std::uint64_t writes_ = 0;     // that handed the stream bytes, for give_back_when_idle()
  // The payload of the latest ping not yet answered.
  std::array<std::uint8_t, 125> pong_{};
  std::optional<std::size_t> pong_size_;
  std::optional<diagnostics::Error> broken_;
  bool close_sent_ = false;
  bool close_received_ = false;
  // Masking keys, drawn from the secure source a few hundred at a time.
  std::array<std::uint8_t, 256> mask_pool_{};
  std::size_t mask_used_ = 256;
};

template <class Write>
diagnostics::Result<void> WebSocket::queue_with(Opcode opcode, std::size_t length, Write&& write) {
  auto frame = frame_buffer(opcode, length);
  if (!frame) return std::move(frame).error();
  write(frame->last(length));
  seal(*frame, length);
  return {};
}

}  // namespace pellok_relay::ws
