// The handles applications hold: Connection, WeakConnection, SendStream, RecvStream.

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>

#include "core.hpp"

namespace quic {

using detail::ConnectionCore;
using detail::ConnState;
using detail::StreamCore;

namespace {

// Callers that get false report close_error, or LocallyClosed when none is set, as happens before
// the connection is established.
bool usable(const ConnectionCore& c) {
  return c.state == ConnState::Established && !c.close_error;
}

// Flushes once after the current handler, so several calls share one send pass.
void request_flush(const std::shared_ptr<ConnectionCore>& c) {
  if (c->flush_posted) return;
  c->flush_posted = true;
  boost::asio::post(c->ep->executor, [c] {
    // Cleared before flush(), so a request made while flushing posts another pass instead of being
    // lost. The captured pointer keeps the core alive until the handler has run.
    c->flush_posted = false;
    c->flush();
  });
}

}  // namespace

// --- Connection ---

Connection::Connection(std::shared_ptr<ConnectionCore> c, std::shared_ptr<detail::Anchor> a)
    : c_(std::move(c)), anchor_(std::move(a)) {}

Side Connection::side() const {
  return c_->side;
}
std::uint64_t Connection::stable_id() const {
  return c_->stable_id;
}
Address Connection::remote_address() const {
  return c_->remote;
}

std::optional<std::array<std::uint8_t, 32>> Connection::peer_public_key() const {
  return ed25519_from_spki_der(c_->peer_spki);
}
std::vector<std::uint8_t> Connection::peer_spki_der() const {
  return c_->peer_spki;
}
std::string Connection::alpn() const {
  return c_->alpn;
}
std::chrono::nanoseconds Connection::rtt() const {
  return c_->rtt();
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  c_->close_app(code, reason);
}

std::optional<Error> Connection::close_reason() const {
  return c_->close_error;
}

boost::asio::awaitable<Error> Connection::closed() {
  // The local copy keeps the core alive while this waits, even if the handle goes away. `changed`
  // also signals other events, hence the loop.
  auto c = c_;
  while (!c->close_error) co_await c->changed.wait();
  co_return *c->close_error;
}

boost::asio::awaitable<Result<BiStream>> Connection::open_bi() {
  auto c = c_;
  for (;;) {
    if (!usable(*c)) co_return c->close_error.value_or(Error{ErrorKind::LocallyClosed});
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
    if (rv == 0) {
      auto s = c->make_stream(id);
      s->send_handle_alive = s->recv_handle_alive = true;
      co_return BiStream{SendStream(s, anchor_), RecvStream(s, anchor_)};
    }
    // Only the peer's limit on open streams is worth waiting for; after each wake-up the
    // connection is checked again, as it may have closed meanwhile. Other errors are final.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Error{ErrorKind::Internal, ngtcp2_strerror(rv)};
    co_await c->changed.wait();
  }
}

boost::asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  auto c = c_;
  for (;;) {
    // The queue comes before the state check, so streams that arrived before a close can still be
    // accepted.
    if (!c->incoming_streams.empty()) {
      auto s = std::move(c->incoming_streams.front());
      c->incoming_streams.pop_front();
      s->send_handle_alive = s->recv_handle_alive = true;
      co_return BiStream{SendStream(s, anchor_), RecvStream(s, anchor_)};
    }
    if (!usable(*c)) co_return c->close_error.value_or(Error{ErrorKind::LocallyClosed});
    co_await c->changed.wait();
  }
}

Result<void> Connection::send_datagram(std::span<const std::uint8_t> data) {
  if (!usable(*c_)) return c_->close_error.value_or(Error{ErrorKind::LocallyClosed});
  auto max = c_->max_datagram_size();
  if (!max) return Error{ErrorKind::DatagramsUnsupported};
  if (data.size() > *max) {
    return Error{ErrorKind::DatagramTooLarge,
                 std::to_string(data.size()) + " bytes, at most " + std::to_string(*max)};
  }
  std::size_t limit = c_->config.datagram_send_buffer_size;
  // Makes room by dropping the oldest datagrams, so success means queued, not sent. With a limit
  // of 1000 and 400 and 500 bytes queued, a new one of 300 drops the 400. A datagram larger than
  // the limit is still queued, once the queue is empty.
  while (!c_->dgram_tx.empty() && c_->dgram_tx_bytes + data.size() > limit) {
    c_->dgram_tx_bytes -= c_->dgram_tx.front().size();
    c_->dgram_tx.pop_front();
  }
  if (c_->ext->framed()) {
    detail::Bytes framed(data.size() + 1);
    framed[0] = detail::ext::kAppDatagram;
    std::copy(data.begin(), data.end(), framed.begin() + 1);
    // Counts the size with the prefix byte, because the eviction above subtracts the size of the
    // queued element.
    c_->dgram_tx_bytes += framed.size();
    c_->dgram_tx.push_back(std::move(framed));
  } else {
    c_->dgram_tx.emplace_back(data.begin(), data.end());
    c_->dgram_tx_bytes += data.size();
  }
  request_flush(c_);
  return {};
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> Connection::read_datagram() {
  auto c = c_;
  for (;;) {
    // Datagrams already received are handed out even after the connection closed. Unlike the
    // sending side, this tests only close_error, so a read begun before the handshake is done
    // waits instead of failing.
    if (!c->dgram_rx.empty()) {
      auto d = std::move(c->dgram_rx.front());
      c->dgram_rx.pop_front();
      c->dgram_rx_bytes -= d.size();
      co_return d;
    }
    if (c->close_error) co_return *c->close_error;
    co_await c->changed.wait();
  }
}

std::optional<std::size_t> Connection::max_datagram_size() const {
  return c_->max_datagram_size();
}

Result<std::vector<std::uint8_t>> Connection::export_keying_material(std::string_view label,
                                                                     std::span<const std::uint8_t> context,
                                                                     std::size_t length) const {
  if (!c_->tls || c_->state == ConnState::Handshaking)
    return Error{ErrorKind::InvalidArgument, "no handshake yet"};
  // Checked before the allocation below, so a caller's length cannot ask for more than 16 KiB.
  if (length == 0 || length > 16 * 1024)
    return Error{ErrorKind::InvalidArgument, "exporter length out of range"};
  std::vector<std::uint8_t> out(length);
  int rv = gnutls_prf_rfc5705(c_->tls, label.size(), label.data(), context.size(),
                              reinterpret_cast<const char*>(context.data()), length,
                              reinterpret_cast<char*>(out.data()));
  if (rv != 0) return Error{ErrorKind::Tls, gnutls_strerror(rv)};
  return out;
}

WeakConnection Connection::downgrade() const {
  WeakConnection w;
  w.c_ = c_;
  w.anchor_ = anchor_;
  return w;
}

std::optional<Connection> WeakConnection::upgrade() const {
  auto a = anchor_.lock();
  auto c = c_.lock();
  // Both are needed: the core can outlive the last handle, for instance in a posted flush, so a
  // live core alone does not mean that the connection is still held open.
  if (!a || !c) return std::nullopt;
  return Connection(std::move(c), std::move(a));
}

// --- SendStream ---

SendStream::SendStream(std::shared_ptr<StreamCore> s, std::shared_ptr<detail::Anchor> a)
    : s_(std::move(s)), anchor_(std::move(a)) {}
// Leaves the source without a stream, which is why the destructor and the move assignment test s_
// first.
SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    // The stream being replaced ends as it would in the destructor; otherwise its peer would wait
    // for an end that never comes. The self-assignment test above keeps a handle from finishing
    // its own stream.
    if (s_ && !s_->fin_requested && !s_->reset_sent) (void)finish();
    s_ = std::move(o.s_);
    anchor_ = std::move(o.anchor_);
  }
  return *this;
}
SendStream::~SendStream() {
  if (s_ && !s_->fin_requested && !s_->reset_sent) (void)finish();
}

std::int64_t SendStream::id() const {
  return s_->id;
}

boost::asio::awaitable<Result<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
  // These copies keep the stream and its connection open across the waits. The bytes behind `data`
  // are not copied up front, so the caller must keep them valid until the write returns.
  auto s = s_;
  auto anchor = anchor_;
  constexpr std::size_t kChunk = 64 * 1024;
  while (!data.empty()) {
    auto c = s->conn.lock();
    if (!c || !usable(*c)) co_return c && c->close_error ? *c->close_error : Error{ErrorKind::LocallyClosed};
    if (s->peer_stop || s->write_shut) {
      Error e{ErrorKind::StreamStopped};
      e.code = s->peer_stop.value_or(0);
      co_return e;
    }
    if (s->fin_requested || s->reset_sent || s->closed) co_return Error{ErrorKind::StreamClosed};
    // At least one chunk, so that a very small or zero send_window cannot block writes for good.
    std::uint64_t window = std::max<std::uint64_t>(c->config.send_window, kChunk);
    if (c->tx_buffered >= window) {
      co_await c->changed.wait();
      continue;
    }
    // With a window of 256 KiB, 200 KiB buffered and 100 KiB to write, this takes 56 KiB; the
    // other 44 KiB wait in the next round.
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>({data.size(), window - c->tx_buffered, kChunk}));
    // Top up the last chunk while it is small, else start a new one.
    // (Bytes already handed to the transport must stay where they are until acknowledged.)
    if (!s->tx.empty() && s->tx.back().size() + n <= kChunk &&
        s->tx_end - s->tx.back().size() >= s->tx_sent) {
      // Appending may move the chunk's bytes, so it is allowed only while none of them was sent.
      // With tx_end at 100 and a last chunk of 30 bytes, the chunk starts at 70: tx_sent of 70
      // allows it, 71 starts a new chunk.
      s->tx.back().insert(s->tx.back().end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
      s->tx.push_back(c->take_block(kChunk));
      s->tx.back().assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    }
    s->tx_end += n;
    c->tx_buffered += n;
    data = data.subspan(n);
    c->queue_stream(s);
    request_flush(c);
  }
  co_return Result<void>{};
}

Result<void> SendStream::finish() {
  auto c = s_->conn.lock();
  if (s_->fin_requested || s_->reset_sent) return Error{ErrorKind::StreamClosed};
  if (!c || c->close_error) return c && c->close_error ? *c->close_error : Error{ErrorKind::LocallyClosed};
  // From here on write_all() fails with StreamClosed, while bytes already buffered stay queued.
  // The stream is queued even without new data, so that its end gets sent.
  s_->fin_requested = true;
  c->queue_stream(s_);
  request_flush(c);
  return {};
}

Result<void> SendStream::reset(std::uint64_t code) {
  auto c = s_->conn.lock();
  // A finished stream can still be reset, until the peer has acknowledged everything.
  if (s_->reset_sent || s_->all_acked) return Error{ErrorKind::StreamClosed};
  if (!c || c->close_error) return c && c->close_error ? *c->close_error : Error{ErrorKind::LocallyClosed};
  s_->reset_sent = true;
  if (!s_->closed) ngtcp2_conn_shutdown_stream_write(c->conn, s_->id, code);
  // Gives the unacknowledged bytes back to the connection's send window, capped so the counter
  // cannot wrap below zero. With 100 buffered, tx_end 80 and tx_acked 50, 70 remain. Moving the
  // offsets to tx_end below leaves nothing of this stream to subtract a second time.
  c->tx_buffered -= std::min(c->tx_buffered, s_->tx_end - s_->tx_acked);
  s_->tx.clear();
  s_->tx_base = s_->tx_skip_base = s_->tx_end;
  s_->tx_skip = 0;
  s_->tx_acked = s_->tx_end;
  request_flush(c);
  return {};
}

boost::asio::awaitable<Result<std::optional<std::uint64_t>>> SendStream::stopped() {
  auto s = s_;
  for (;;) {
    // The order decides what is reported: a stop by the peer or a full acknowledgement is known
    // for good and wins over a connection that closed afterwards.
    if (s->peer_stop) co_return std::optional<std::uint64_t>(*s->peer_stop);
    if (s->all_acked) co_return std::optional<std::uint64_t>();
    auto c = s->conn.lock();
    if (!c || c->close_error)
      co_return c && c->close_error ? *c->close_error : Error{ErrorKind::LocallyClosed};
    // After a reset, or when the stream closed without its end having been sent, no
    // acknowledgement of all data is to be expected, so this fails instead of waiting.
    if (s->reset_sent || (s->closed && !s->fin_sent)) co_return Error{ErrorKind::StreamClosed};
    co_await s->changed.wait();
  }
}

// --- RecvStream ---

RecvStream::RecvStream(std::shared_ptr<StreamCore> s, std::shared_ptr<detail::Anchor> a)
    : s_(std::move(s)), anchor_(std::move(a)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    // As in the destructor, the old stream is stopped before its handle is replaced.
    if (s_ && !s_->rx_done && !s_->rx_stopped && !s_->rx_reset) (void)stop(0);
    s_ = std::move(o.s_);
    anchor_ = std::move(o.anchor_);
  }
  return *this;
}
RecvStream::~RecvStream() {
  // rx_done is set only when a read returns the end. A reader that took all bytes but never saw
  // the end therefore still stops the stream, though stop() then skips the transport call if the
  // end had arrived.
  if (s_ && !s_->rx_done && !s_->rx_stopped && !s_->rx_reset) (void)stop(0);
}

std::int64_t RecvStream::id() const {
  return s_->id;
}

boost::asio::awaitable<Result<std::optional<std::size_t>>> RecvStream::read_some(
    std::span<std::uint8_t> buffer) {
  auto s = s_;
  auto anchor = anchor_;
  for (;;) {
    // A reset comes before buffered data: bytes still in rx are not delivered any more.
    if (s->rx_reset) {
      Error e{ErrorKind::StreamReset};
      e.code = *s->rx_reset;
      co_return e;
    }
    if (s->rx_stopped) co_return Error{ErrorKind::StreamClosed};
    if (!s->rx.empty()) {
      std::size_t n = 0;
      auto c = s->conn.lock();
      // rx_pos is how much of the front block earlier reads took. With blocks of 10 and 20 bytes,
      // rx_pos 4 and a buffer of 16, this copies 6 and then 10, and leaves rx_pos at 10 in the
      // second block. It works without a connection too, so buffered bytes outlive it.
      while (n < buffer.size() && !s->rx.empty()) {
        auto& front = s->rx.front();
        std::size_t k = std::min(buffer.size() - n, front.size() - s->rx_pos);
        std::memcpy(buffer.data() + n, front.data() + s->rx_pos, k);
        n += k;
        s->rx_pos += k;
        if (s->rx_pos == front.size()) {
          if (c) c->give_block(std::move(front));
          s->rx.pop_front();
          s->rx_pos = 0;
        }
      }
      if (c && !c->close_error) {
        c->extend_read(*s, n);
        request_flush(c);
      }
      co_return std::optional<std::size_t>(n);
    }
    // Reached only once rx is empty, so the end never overtakes data. Further reads return the end
    // again.
    if (s->rx_fin) {
      s->rx_done = true;
      co_return std::optional<std::size_t>();
    }
    // An empty buffer gets 0 at once rather than a wait; the end of the stream is nullopt, never
    // 0.
    if (buffer.empty()) co_return std::optional<std::size_t>(0);
    auto c = s->conn.lock();
    if (!c || c->close_error)
      co_return c && c->close_error ? *c->close_error : Error{ErrorKind::LocallyClosed};
    co_await s->changed.wait();
  }
}

boost::asio::awaitable<Result<void>> RecvStream::read_exact(std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto r = co_await read_some(buffer);
    if (!r) co_return r.error();
    if (!r.value()) {
      // Bytes read before the early end are consumed and stay in the caller's buffer. If 10 were
      // asked for and the stream ends after 7, the message says 3 are missing. An empty buffer
      // succeeds without reading, so it does not notice the end.
      co_return Error{ErrorKind::FinishedEarly, std::to_string(buffer.size()) + " bytes missing"};
    }
    buffer = buffer.subspan(*r.value());
  }
  co_return Result<void>{};
}

Result<void> RecvStream::stop(std::uint64_t code) {
  if (s_->rx_stopped) return Error{ErrorKind::StreamClosed};
  s_->rx_stopped = true;
  auto c = s_->conn.lock();
  std::size_t dropped = 0;
  for (auto& b : s_->rx) dropped += b.size();
  // The first rx_pos bytes of the front block were already counted by read_some(). Blocks of 10
  // and 20 with rx_pos 4 leave 26 to report, so that no byte is credited twice.
  dropped -= std::min(dropped, s_->rx_pos);
  s_->rx.clear();
  s_->rx_pos = 0;
  if (c && c->conn && !c->close_error) {
    // Once the end has arrived or the stream is closed, there is nothing left to ask the peer to
    // stop; the dropped bytes are still accounted for.
    if (!s_->closed && !s_->rx_fin) ngtcp2_conn_shutdown_stream_read(c->conn, s_->id, code);
    c->extend_read(*s_, dropped);
    request_flush(c);
  }
  return {};
}

}  // namespace quic
