// The SendStream and RecvStream handles: the two halves of a bidirectional stream.

#include "quic/stream.hpp"

#include <algorithm>
#include <cstring>

#include "connection_core.hpp"

namespace quic {

using detail::ConnectionCore;
using detail::StreamCore;

namespace {

// Why a stream operation cannot go on: the connection's close error, or LocallyClosed once the
// connection is gone.
diagnostics::Error closed_error(const std::shared_ptr<ConnectionCore>& c) {
  return c ? c->closed_error() : make_error(Errc::LocallyClosed);
}

// How much a stream buffers that the transport has not sent yet. Bytes wait there only until
// the next packets take them, so they are still in the cache when copied into those packets;
// as the transport sends only what the peer's flow control allows, this also bounds what is
// buffered beyond that credit. It holds several writes of 128 KiB, so a writer that hands its
// bytes over in such pieces goes on while the congestion window holds the transport back.
constexpr std::uint64_t kUnsentAhead = 512 * 1024;

// A reader waiting with an empty receive queue offers its buffer to the arriving bytes while it
// waits. A reader that leaves without taking what arrived (its wait was cancelled) puts those
// bytes back at the front of the queue, where the next read finds them.
class ReaderParked {
 public:
  ReaderParked(StreamCore& s, std::span<std::uint8_t> buffer) : s_(s) {
    s_.rx_target = buffer;
    s_.rx_target_filled = 0;
    s_.rx_reader_asleep = true;
  }
  ReaderParked(const ReaderParked&) = delete;
  ReaderParked& operator=(const ReaderParked&) = delete;
  ~ReaderParked() {
    if (taken_) return;
    const auto buffer = s_.rx_target;
    const std::size_t n = take();
    if (n == 0 || s_.rx_reset || s_.rx_stopped) return;
    // The queue filled only after the buffer, and nobody read from it since.
    s_.rx.emplace_front(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    s_.rx_pos = 0;
  }
  // How many bytes arrived into the buffer, which is no longer offered.
  std::size_t take() {
    const std::size_t n = s_.rx_target_filled;
    s_.rx_target_filled = 0;
    s_.rx_target = {};
    s_.rx_reader_asleep = false;
    taken_ = true;
    return n;
  }

 private:
  StreamCore& s_;
  bool taken_ = false;
};

// Counts a writer among those the connection wakes when stream data is acknowledged.
class RoomWaiter {
 public:
  explicit RoomWaiter(ConnectionCore& c) : c_(c) { ++c_.streams().room_waiters; }
  RoomWaiter(const RoomWaiter&) = delete;
  RoomWaiter& operator=(const RoomWaiter&) = delete;
  ~RoomWaiter() { --c_.streams().room_waiters; }

 private:
  ConnectionCore& c_;
};

}  // namespace

SendStream::SendStream(std::shared_ptr<StreamCore> s, std::shared_ptr<detail::Anchor> a)
    : s_(std::move(s)), anchor_(std::move(a)) {}
SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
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

boost::asio::awaitable<diagnostics::Result<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
  auto s = s_;
  auto anchor = anchor_;
  constexpr std::size_t kChunk = 64 * 1024;
  while (!data.empty()) {
    auto c = s->conn.lock();
    if (!c || !c->usable()) co_return closed_error(c);
    if (s->peer_stop || s->write_shut)
      co_return make_error(Errc::StreamStopped, {}, s->peer_stop.value_or(0));
    if (s->fin_requested || s->reset_sent || s->closed) co_return make_error(Errc::StreamClosed);
    std::uint64_t window = std::max<std::uint64_t>(c->config().send_window, kChunk);
    // The stream keeps only a little waiting for the transport, enough that the next packets
    // (or new credit from the peer) find bytes waiting: bytes buffered far ahead of the packets
    // that carry them are cold in the cache by the time they leave, which costs more than the
    // wait. Acknowledgements wake the writer as the transport sends on.
    const std::uint64_t unsent_end = s->tx_sent + kUnsentAhead;
    if (c->streams().tx_buffered >= window || s->tx_end >= unsent_end) {
      RoomWaiter waiting(*c);
      co_await c->changed().wait();
      continue;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
        {data.size(), window - c->streams().tx_buffered, unsent_end - s->tx_end, kChunk}));
    // Top up the last chunk while it is small, else start a new one.
    // (Bytes already handed to the transport must stay where they are until acknowledged.)
    if (!s->tx.empty() && s->tx.back().size() + n <= kChunk &&
        s->tx_end - s->tx.back().size() >= s->tx_sent) {
      s->tx.back().insert(s->tx.back().end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
      s->tx.push_back(c->take_block(kChunk));
      s->tx.back().assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    }
    s->tx_end += n;
    c->streams().tx_buffered += n;
    data = data.subspan(n);
    c->queue_stream(s);
    c->request_flush();
  }
  co_return diagnostics::Result<void>{};
}

diagnostics::Result<void> SendStream::finish() {
  auto c = s_->conn.lock();
  if (s_->fin_requested || s_->reset_sent) return make_error(Errc::StreamClosed);
  if (!c || c->close_error()) return closed_error(c);
  s_->fin_requested = true;
  c->queue_stream(s_);
  c->request_flush();
  return {};
}

diagnostics::Result<void> SendStream::reset(std::uint64_t code) {
  auto c = s_->conn.lock();
  if (s_->reset_sent || s_->all_acked) return make_error(Errc::StreamClosed);
  if (!c || c->close_error()) return closed_error(c);
  s_->reset_sent = true;
  if (!s_->closed) ngtcp2_conn_shutdown_stream_write(c->transport(), 0, s_->id, code);
  c->streams().tx_buffered -= std::min(c->streams().tx_buffered, s_->tx_end - s_->tx_acked);
  s_->discard_unacked();
  c->request_flush();
  return {};
}

boost::asio::awaitable<diagnostics::Result<std::optional<std::uint64_t>>> SendStream::stopped() {
  auto s = s_;
  for (;;) {
    if (s->peer_stop) co_return std::optional<std::uint64_t>(*s->peer_stop);
    if (s->all_acked) co_return std::optional<std::uint64_t>();
    auto c = s->conn.lock();
    if (!c || c->close_error()) co_return closed_error(c);
    if (s->reset_sent || (s->closed && !s->fin_sent)) co_return make_error(Errc::StreamClosed);
    co_await s->changed.wait();
  }
}

// --- RecvStream ---

RecvStream::RecvStream(std::shared_ptr<StreamCore> s, std::shared_ptr<detail::Anchor> a)
    : s_(std::move(s)), anchor_(std::move(a)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    if (s_ && !s_->rx_done && !s_->rx_stopped && !s_->rx_reset) (void)stop(0);
    s_ = std::move(o.s_);
    anchor_ = std::move(o.anchor_);
  }
  return *this;
}
RecvStream::~RecvStream() {
  if (s_ && !s_->rx_done && !s_->rx_stopped && !s_->rx_reset) (void)stop(0);
}

std::int64_t RecvStream::id() const {
  return s_->id;
}

boost::asio::awaitable<diagnostics::Result<std::optional<std::size_t>>> RecvStream::read_some(
    std::span<std::uint8_t> buffer) {
  auto s = s_;
  auto anchor = anchor_;
  for (;;) {
    if (s->rx_reset) co_return make_error(Errc::StreamReset, {}, *s->rx_reset);
    if (s->rx_stopped) co_return make_error(Errc::StreamClosed);
    if (!s->rx.empty()) {
      std::size_t n = 0;
      auto c = s->conn.lock();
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
      if (c && !c->close_error()) {
        c->extend_read(*s, n);
        c->request_flush();
      }
      co_return std::optional<std::size_t>(n);
    }
    if (s->rx_fin) {
      s->rx_done = true;
      co_return std::optional<std::size_t>();
    }
    if (buffer.empty()) co_return std::optional<std::size_t>(0);
    auto c = s->conn.lock();
    if (!c || c->close_error()) co_return closed_error(c);
    std::size_t n = 0;
    {
      ReaderParked parked(*s, buffer);
      co_await s->changed.wait();
      n = parked.take();
    }
    if (n > 0 && !s->rx_reset && !s->rx_stopped) {
      c = s->conn.lock();
      if (c && !c->close_error()) {
        c->extend_read(*s, n);
        c->request_flush();
      }
      co_return std::optional<std::size_t>(n);
    }
  }
}

bool RecvStream::has_buffered() const {
  return s_ && !s_->rx.empty();
}

boost::asio::awaitable<diagnostics::Result<void>> RecvStream::read_exact(std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto r = co_await read_some(buffer);
    if (!r) co_return r.error();
    if (!r.value())
      co_return make_error(Errc::FinishedEarly, std::to_string(buffer.size()) + " bytes missing");
    buffer = buffer.subspan(*r.value());
  }
  co_return diagnostics::Result<void>{};
}

diagnostics::Result<void> RecvStream::stop(std::uint64_t code) {
  if (s_->rx_stopped) return make_error(Errc::StreamClosed);
  s_->rx_stopped = true;
  auto c = s_->conn.lock();
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < s_->rx.size(); ++i) dropped += s_->rx[i].size();
  dropped -= std::min(dropped, s_->rx_pos);
  s_->rx.clear();
  s_->rx_pos = 0;
  // What arrived into the buffer of a reader waiting now is dropped as well.
  dropped += s_->rx_target_filled;
  s_->rx_target_filled = 0;
  if (c && c->transport() && !c->close_error()) {
    if (!s_->closed && !s_->rx_fin) ngtcp2_conn_shutdown_stream_read(c->transport(), 0, s_->id, code);
    c->extend_read(*s_, dropped);
    c->request_flush();
  }
  return {};
}

}  // namespace quic
