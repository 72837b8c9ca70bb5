/*
 * Speaks the WebSocket frame protocol over a byte stream, as client or server. Incoming bytes
 * collect in the Reader's chunk, where parse_buffered turns whole frames into messages; next()
 * reads more when it asks for them, while try_next() uses only what is buffered. Outgoing frames
 * are built in queue_ and leave through try_flush(), or through flush(), which swaps them into
 * flushing_ for the length of the write. Pings leave a pending pong that the next flush queues,
 * and a received close queues its answer. A failed or interrupted write sets broken_, which later
 * flushes return.
 */
#include "pellok_relay/websocket.hpp"

#include <gnutls/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "crypto/random.hpp"
#include "encoding/text.hpp"
#include "pellok_relay/protos/relay.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/errors.hpp"
#include "runtime/time.hpp"

namespace pellok_relay::ws {

namespace {

constexpr std::size_t kChunkSize = 256 * 1024;
// Read chunks kept for reuse; messages handed on hold theirs until their reader is done.
constexpr std::size_t kSpareChunks = 4;
// The outgoing buffer starts at this size and is given back after a flush when it grew past
// kOutboxKept (a burst of large frames).
constexpr std::size_t kOutboxMinimum = 4096;
constexpr std::size_t kOutboxKept = 2 * 1024 * 1024;
// The fixed GUID that RFC 6455 has a server append to the client's key.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

diagnostics::Error protocol(std::string detail) {
  return diagnostics::Error(WebSocketErrc::Protocol).with_detail(std::move(detail));
}

bool is_control(std::uint8_t opcode) {
  return opcode >= 8;
}

bool known_opcode(std::uint8_t opcode) {
  // 0 to 2 are continuation, text and binary; 8 to 10 are close, ping and pong. The rest are
  // reserved.
  return opcode <= 2 || (opcode >= 8 && opcode <= 10);
}

// XORs `data` with the 4-byte key, starting at key position `phase`.
void apply_mask(std::uint8_t* data, std::size_t n, const std::uint8_t key[4]) {
  // The key is doubled to 8 bytes so that whole words can be XORed; memcpy avoids any alignment
  // need. The tail starts at a multiple of 8, so i % 4 is still the right key position: 11 bytes
  // take one word, then key bytes 0, 1 and 2. Applying the same key twice restores the data, so
  // this both masks and unmasks.
  std::uint64_t k8 = 0;
  std::uint8_t k[8];
  for (int i = 0; i < 8; ++i) k[i] = key[i % 4];
  std::memcpy(&k8, k, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, data + i, 8);
    v ^= k8;
    std::memcpy(data + i, &v, 8);
  }
  for (; i < n; ++i) data[i] ^= key[i % 4];
}

}  // namespace

const diagnostics::ErrorDomain& error_domain(WebSocketErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "WebSocketError",
      {{WebSocketErrc::Protocol, "Protocol", "WebSocket protocol error"},
       {WebSocketErrc::MessageTooLarge, "MessageTooLarge", "WebSocket message too large"},
       {WebSocketErrc::AlreadyClosed, "AlreadyClosed", "the WebSocket is closing"},
       {WebSocketErrc::Io, "Io", "WebSocket I/O error"},
       {WebSocketErrc::Upgrade, "Upgrade", "invalid WebSocket upgrade"}}};
  return domain;
}

// Base64 of the SHA-1 of the key text followed by the GUID. The key is used as the text it arrived
// in, not decoded first.
std::string accept_key(std::string_view key) {
  std::string input(key);
  input += kAcceptGuid;
  std::uint8_t digest[20];
  gnutls_hash_fast(GNUTLS_DIG_SHA1, input.data(), input.size(), digest);
  return encoding::base64_encode(digest);
}

std::string new_key() {
  const auto bytes = crypto::random_array<16>();
  return encoding::base64_encode(bytes);
}

// Receive buffer. Unparsed bytes lie in chunk between begin and end, and messages handed out may
// be views into the same chunk, so its use count decides whether the memory may be written again.
struct WebSocket::Reader {
  using Chunk = SharedBuffer;
  Chunk chunk;
  std::size_t begin = 0;  // first byte not yet consumed
  std::size_t end = 0;    // end of the bytes read
  std::vector<std::uint8_t> fragments;
  std::optional<Opcode> fragmented;  // the opcode of a message in pieces
  bool eof = false;
  // Chunks read before, kept for reuse once no message shares them any more: their pages are
  // resident already, a fresh chunk's only once reads reach them.
  std::vector<Chunk> spare;

  std::size_t available() const { return end - begin; }
  std::uint8_t* at(std::size_t offset) { return chunk.data() + begin + offset; }

  // A chunk of at least `size` bytes that nothing else holds.
  Chunk take_chunk(std::size_t size) {
    for (auto it = spare.begin(); it != spare.end(); ++it) {
      // A count of 1 means only this list holds the chunk; a higher one means a message still
      // reads from it.
      if (it->bytes.use_count() != 1 || it->size < size) continue;
      // Released by a reader on another thread: its reads happen before the reuse.
      std::atomic_thread_fence(std::memory_order_acquire);
      Chunk reused = std::move(*it);
      spare.erase(it);
      return reused;
    }
    return SharedBuffer::unfilled(size);
  }

  // Makes room for `need` bytes from `begin` and for a read after them.
  void reserve(std::size_t need) {
    const std::size_t cap = chunk.size;
    // All bytes are consumed and no message views the chunk, so it can be refilled from the start.
    // While a view exists, rewinding would overwrite a message already handed out.
    if (chunk && begin == end && chunk.bytes.use_count() == 1) begin = end = 0;
    // Keeps the chunk only if the needed bytes fit and at least one byte is free to read into.
    // With begin at 262000 and need 1000, the end would be 263000, past the 262144 of a standard
    // chunk, so the unread bytes move to another one.
    if (chunk && begin + std::max(need, available() + 1) <= cap && end < cap) return;
    auto fresh = take_chunk(std::max(kChunkSize, need + 16));
    if (available() > 0) std::memcpy(fresh.data(), chunk.data() + begin, available());
    end = available();
    begin = 0;
    // Only standard-size chunks are kept, which bounds the spares to 4 x 256 KiB; one made for a
    // large frame is let go. When the list is full the oldest spare is dropped.
    if (chunk && chunk.size == kChunkSize) {
      if (spare.size() == kSpareChunks) spare.erase(spare.begin());
      spare.push_back(std::move(chunk));
    }
    chunk = std::move(fresh);
  }
};

WebSocket::WebSocket(std::unique_ptr<pellok_http::ByteStream> stream, std::vector<std::uint8_t> leftover, Role role,
                     WebSocketSettings settings)
    : stream_(std::move(stream)), role_(role), settings_(settings), reader_(std::make_unique<Reader>()) {
  // The leftover bytes become the first input to parse. end is set last because reserve() resets
  // it when it installs a chunk.
  reader_->reserve(leftover.size());
  if (!leftover.empty()) std::memcpy(reader_->chunk.data(), leftover.data(), leftover.size());
  reader_->end = leftover.size();
}

WebSocket::~WebSocket() = default;

// The outer nullopt means more bytes are required, with need set to the count wanted from begin;
// an inner nullopt means the conversation has ended. Nothing is consumed until a whole frame is
// present, so the same header can be parsed again after each read.
std::optional<diagnostics::Result<std::optional<Message>>> WebSocket::parse_buffered(std::size_t& need) {
  auto& r = *reader_;
  using Out = diagnostics::Result<std::optional<Message>>;
  for (;;) {
    if (close_received_) return Out(std::optional<Message>{});
    // One frame header: 2 bytes, then the extended length and the mask key.
    need = 2;
    if (r.available() < 2) return std::nullopt;
    const std::uint8_t b0 = *r.at(0);
    const std::uint8_t b1 = *r.at(1);
    const bool fin = (b0 & 0x80) != 0;
    const std::uint8_t opcode = b0 & 0x0f;
    const bool masked = (b1 & 0x80) != 0;
    std::uint64_t len = b1 & 0x7f;
    // A second byte of 0xFE has the mask bit and length code 126, giving 2 + 2 + 4 = 8 header
    // bytes.
    std::size_t header = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + (masked ? 4 : 0);
    if ((b0 & 0x70) != 0) return Out(protocol("reserved bits set"));
    if (!known_opcode(opcode)) return Out(protocol("unknown opcode " + std::to_string(opcode)));
    // Clients must mask their frames and servers must not, so the expected bit follows from our
    // own role.
    if (masked != (role_ == Role::Server)) {
      return Out(protocol(role_ == Role::Server ? "unmasked frame from a client" : "masked frame from a server"));
    }
    if (is_control(opcode) && (!fin || len > 125)) return Out(protocol("invalid control frame"));
    if (r.available() < header) {
      need = header;
      return std::nullopt;
    }
    if (len == 126) {
      len = (std::uint64_t{*r.at(2)} << 8) | *r.at(3);
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | *r.at(2 + static_cast<std::size_t>(i));
      if (len >> 63) return Out(protocol("invalid frame length"));
    }
    // Control frames skip these checks because they may arrive between the pieces of a fragmented
    // message.
    if (!is_control(opcode)) {
      if (opcode == 0 && !r.fragmented) return Out(protocol("continuation without a message"));
      if (opcode != 0 && r.fragmented) return Out(protocol("new message inside a fragmented one"));
      // Counts the pieces gathered so far, so splitting a message does not evade the limit.
      // Checking before the payload has arrived keeps an oversized frame from being buffered.
      const std::uint64_t total = (opcode == 0 ? r.fragments.size() : 0) + len;
      if (total > settings_.max_message_size) {
        return Out(diagnostics::Error(WebSocketErrc::MessageTooLarge)
                       .with_field("size", std::to_string(total))
                       .with_field("max_size", std::to_string(settings_.max_message_size)));
      }
    }
    const std::size_t frame = header + static_cast<std::size_t>(len);
    if (r.available() < frame) {
      need = frame;
      return std::nullopt;
    }
    std::uint8_t* payload = r.at(header);
    // Unmasks in place. This must happen once per frame, which holds because begin moves past the
    // frame right after.
    if (masked) apply_mask(payload, static_cast<std::size_t>(len), r.at(header - 4));
    const std::size_t offset = r.begin + header;
    r.begin += frame;
    SharedBytes view(r.chunk, offset, static_cast<std::size_t>(len));
    if (opcode == static_cast<std::uint8_t>(Opcode::Ping)) {
      // The payload is copied for the later pong, and a newer ping overwrites it: two pings before
      // a flush get one pong, with the second payload. The control frame check has limited it to
      // 125 bytes.
      if (!close_sent_) {
        if (!view.empty()) std::memcpy(pong_.data(), view.data(), view.size());
        pong_size_ = view.size();
      }
      return Out(std::optional<Message>(Message{Opcode::Ping, std::move(view), std::nullopt}));
    }
    if (opcode == static_cast<std::uint8_t>(Opcode::Pong)) {
      return Out(std::optional<Message>(Message{Opcode::Pong, std::move(view), std::nullopt}));
    }
    if (opcode == static_cast<std::uint8_t>(Opcode::Close)) {
      if (len == 1) return Out(protocol("close frame of one byte"));
      std::optional<std::uint16_t> code;
      if (len >= 2) code = static_cast<std::uint16_t>((view.span()[0] << 8) | view.span()[1]);
      Message m{Opcode::Close, view.slice(2, view.size()), code};
      if (protos::check_utf8(m.payload.span())) return Out(protocol("close reason is not UTF-8"));
      // Echoes the peer's code, or 1000 if it sent none. The answer is only queued here and needs
      // a flush to go out.
      if (!close_sent_) queue_close(code.value_or(1000));
      close_received_ = true;
      return Out(std::optional<Message>(std::move(m)));
    }
    // A data frame: a whole message, or a piece of one.
    std::optional<Message> message;
    // An unfragmented message stays a view of the chunk; only fragmented ones are copied together.
    // A piece that is not final produces no message and the loop goes on to the next frame.
    if (opcode != 0 && fin) {
      message = Message{static_cast<Opcode>(opcode), std::move(view), std::nullopt};
    } else {
      if (opcode != 0) r.fragmented = static_cast<Opcode>(opcode);
      const auto piece = view.span();
      r.fragments.insert(r.fragments.end(), piece.begin(), piece.end());
      if (fin) {
        message = Message{*r.fragmented, SharedBytes(std::move(r.fragments)), std::nullopt};
        r.fragments = {};
        r.fragmented.reset();
      }
    }
    if (message) {
      // Checked on the whole message, since a character may be split between two fragments.
      if (message->opcode == Opcode::Text && protos::check_utf8(message->payload.span())) {
        return Out(protocol("text message is not UTF-8"));
      }
      return Out(std::move(message));
    }
  }
}

// Never reads from the stream: an outer nullopt tells the caller that next() would have to wait
// for bytes.
std::optional<diagnostics::Result<std::optional<Message>>> WebSocket::try_next() {
  std::size_t need = 0;
  auto parsed = parse_buffered(need);
  if (parsed) return parsed;
  if (reader_->eof) return diagnostics::Result<std::optional<Message>>(std::optional<Message>{});
  return std::nullopt;
}

Awaitable<diagnostics::Result<std::optional<Message>>> WebSocket::next() {
  auto& r = *reader_;
  using Out = diagnostics::Result<std::optional<Message>>;
  for (;;) {
    std::size_t need = 0;
    auto parsed = parse_buffered(need);
    if (parsed) co_return std::move(*parsed);
    if (r.eof) co_return Out(std::optional<Message>{});
    // Guarantees free space in the chunk, so a read of zero bytes means end of stream rather than
    // an empty buffer. Only one next() may run at a time, as a second would read into the same
    // place.
    r.reserve(need);
    auto n = co_await stream_->read_some(std::span<std::uint8_t>(r.chunk.data() + r.end, r.chunk.size - r.end));
    if (!n) co_return Out(diagnostics::Error(WebSocketErrc::Io).with_source(std::move(n).error()));
    if (*n == 0) {
      r.eof = true;
      continue;
    }
    r.end += *n;
    // A read that completed after this wait was cancelled (a select's loser whose bytes were
    // already on their way): the bytes stay buffered for the next call, and no message is
    // taken, so the one they finish is not handed to a caller that has gone.
    if (co_await runtime::cancellation_requested()) runtime::throw_cancelled();
  }
}

std::size_t WebSocket::header_size(std::size_t length, bool masked) noexcept {
  // Lengths up to 125 fit the second byte, up to 65535 take two more and larger ones eight. A
  // masked frame of 70000 bytes has a header of 2 + 8 + 4 = 14.
  return 2 + (length < 126 ? 0 : length <= 0xffff ? 2 : 8) + (masked ? 4 : 0);
}

diagnostics::Result<void> WebSocket::check_can_send(std::size_t length) const {
  if (closing()) return diagnostics::Error(WebSocketErrc::AlreadyClosed);
  if (length > settings_.max_frame_size) {
    return diagnostics::Error(WebSocketErrc::MessageTooLarge).with_field("size", std::to_string(length));
  }
  return {};
}

// Reserves n uninitialised bytes at the end and returns their start. Growing moves the storage, so
// pointers from earlier calls become invalid. With capacity 4096, size 4000 and n 200, the new
// capacity is 8192.
std::uint8_t* WebSocket::Outbox::grow(std::size_t n) {
  // Written as a subtraction so that a huge n cannot wrap; size never exceeds capacity.
  if (n > capacity - size) {
    const std::size_t wanted = std::max({capacity * 2, size + n, kOutboxMinimum});
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(wanted);
    if (size > 0) std::memcpy(fresh.get(), data.get(), size);
    data = std::move(fresh);
    capacity = wanted;
  }
  std::uint8_t* at = data.get() + size;
  size += n;
  return at;
}

void WebSocket::Outbox::clear() noexcept {
  size = 0;
  frames = 0;
  sent = 0;
  if (capacity > kOutboxKept) {
    data.reset();
    capacity = 0;
  }
}

// Frees the storage but leaves size alone, so it is meant for an outbox with nothing left to send.
std::size_t WebSocket::Outbox::release() noexcept {
  const std::size_t freed = capacity;
  data.reset();
  capacity = 0;
  return freed;
}

// Appends a complete header and room for the payload, which the caller must fill and then pass to
// seal() before another frame can move the storage. Each frame is final. For a client, a length of
// 300 is written as FE 01 2C, then the mask key.
diagnostics::Result<std::span<std::uint8_t>> WebSocket::frame_buffer(Opcode opcode, std::size_t length) {
  if (auto ok = check_can_send(length); !ok) return std::move(ok).error();
  const bool masked = role_ == Role::Client;
  const std::size_t header = header_size(length, masked);
  std::uint8_t* const start = queue_.grow(header + length);
  ++queue_.frames;
  std::uint8_t* p = start;
  *p++ = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (length < 126) {
    *p++ = static_cast<std::uint8_t>(mask_bit | length);
  } else if (length <= 0xffff) {
    *p++ = static_cast<std::uint8_t>(mask_bit | 126);
    *p++ = static_cast<std::uint8_t>(length >> 8);
    *p++ = static_cast<std::uint8_t>(length);
  } else {
    *p++ = static_cast<std::uint8_t>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<std::uint8_t>(std::uint64_t{length} >> shift);
  }
  if (masked) {
    // Random bytes are drawn in bulk and handed out four at a time, so each frame gets its own key
    // without a generator call per frame.
    if (mask_used_ + 4 > mask_pool_.size()) {
      crypto::random_fill(mask_pool_);
      mask_used_ = 0;
    }
    std::memcpy(p, mask_pool_.data() + mask_used_, 4);
    mask_used_ += 4;
  }
  return std::span<std::uint8_t>(start, header + length);
}

// Call once, after the payload is written: a second call would undo the masking. The key is the
// four bytes just before the payload.
void WebSocket::seal(std::span<std::uint8_t> frame, std::size_t length) {
  if (role_ != Role::Client) return;
  const std::size_t header = frame.size() - length;
  apply_mask(frame.data() + header, length, frame.data() + header - 4);
}

diagnostics::Result<void> WebSocket::queue(Opcode opcode, std::span<const std::uint8_t> payload) {
  return queue_with(opcode, payload.size(), [&](std::span<std::uint8_t> out) {
    if (!payload.empty()) std::memcpy(out.data(), payload.data(), payload.size());
  });
}

void WebSocket::queue_pong() {
  // The pending pong is cleared even when closing prevents sending it, so a ping is answered at
  // most once.
  if (!pong_size_) return;
  const std::size_t size = *pong_size_;
  pong_size_.reset();
  if (!closing()) (void)queue(Opcode::Pong, std::span<const std::uint8_t>(pong_.data(), size));
}

void WebSocket::queue_close(std::uint16_t code) {
  if (close_sent_) return;
  const bool received = close_received_;
  close_received_ = false;  // the answering close may still go out
  queue_pong();             // after the ping it answers, before the close
  const std::uint8_t payload[2] = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  (void)queue(Opcode::Close, payload);
  close_received_ = received;
  // Set only after both frames are queued, since check_can_send refuses frames once the socket is
  // closing.
  close_sent_ = true;
}

// Returns true once everything has left, false while bytes remain here or in the stream, or while
// flush() is writing. A partial write advances sent, and the next call resumes from there.
diagnostics::Result<bool> WebSocket::try_flush() {
  if (broken_) return *broken_;
  if (writing_) return false;
  queue_pong();
  if (queue_.sent < queue_.size) {
    auto n = stream_->try_write({queue_.data.get() + queue_.sent, queue_.size - queue_.sent});
    if (!n) {
      broken_ = diagnostics::Error(WebSocketErrc::Io).with_source(std::move(n).error());
      return *broken_;
    }
    queue_.sent += *n;
    if (*n > 0) ++writes_;
  }
  if (queue_.sent < queue_.size || stream_->write_pending()) return false;
  queue_.clear();
  return true;
}

// writing_ is cleared before the notification so that waiters in flush() find their condition met.
// Counting the write tells give_back_when_idle the connection was in use.
void WebSocket::end_write() {
  writing_ = false;
  flushing_.clear();
  write_ended_.notify_all();
  ++writes_;
}

std::size_t WebSocket::give_back_buffers() {
  std::size_t freed = 0;
  // A flush that runs holds both outboxes; frames queued meanwhile are the next write's.
  if (!writing_) {
    freed += flushing_.release();
    if (queue_.size == 0) freed += queue_.release();
  }
  freed += stream_->give_back_buffers();
  for (const auto& chunk : reader_->spare) {
    // A chunk still viewed by a message is not counted: dropping it here frees nothing until that
    // message goes. The current chunk is left alone, as a read may be pending on it.
    if (chunk.bytes.use_count() == 1) freed += chunk.size;
  }
  reader_->spare.clear();
  return freed;
}

// Gives back after one full sleep without a write, so between one and two idle periods after the
// last. With 30 s, a write 10 s into a sleep leads to release 50 s later.
Awaitable<std::size_t> WebSocket::give_back_when_idle(runtime::Duration idle) {
  // A sleep for each `idle` that had a write in it, rather than a timer moved at every write.
  std::uint64_t seen = 0;
  do {
    seen = writes_;
    co_await runtime::sleep(idle);
  } while (writes_ != seen);
  co_return give_back_buffers();
}

Awaitable<diagnostics::Result<void>> WebSocket::flush() {
  // One write at a time: swapping the outbox under a write in progress would hand the stream
  // bytes that are then changed or freed.
  while (writing_) co_await write_ended_.wait_until([this] { return !writing_; });
  if (broken_) co_return *broken_;
  queue_pong();
  if (queue_.sent == queue_.size && !stream_->write_pending()) {
    queue_.clear();
    co_return diagnostics::Result<void>{};
  }
  // Frames queued during the write go into the other outbox, whose growth cannot move the bytes
  // the stream is reading.
  std::swap(flushing_, queue_);
  // After what try_flush() wrote; possibly nothing, when only the stream still holds bytes.
  const std::span<const std::uint8_t> bytes(flushing_.data.get() + flushing_.sent, flushing_.size - flushing_.sent);
  bool done = false;
  writing_ = true;
  try {
    auto w = co_await stream_->write_all(pellok_http::ConstBuffers(&bytes, 1));
    done = true;
    end_write();
    if (!w) {
      broken_ = diagnostics::Error(WebSocketErrc::Io).with_source(std::move(w).error());
      co_return *broken_;
    }
  } catch (...) {
    // The write was interrupted, perhaps in the middle of a frame, so anything sent after it could
    // be misread by the peer. broken_ is set before waiters are woken, so they see it and stop.
    if (!done) broken_ = diagnostics::Error(WebSocketErrc::AlreadyClosed);
    end_write();
    throw;
  }
  co_return diagnostics::Result<void>{};
}

}  // namespace pellok_relay::ws
