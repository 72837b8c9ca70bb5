// Arriving packets, the connection's timer, and the bookkeeping of its streams and datagrams.

#include "connection_core.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "ngtcp2_address.hpp"

namespace quic::detail {

void ConnectionCore::on_packet(const Address& from, std::optional<Ecn> ecn, std::span<const std::uint8_t> packet,
                               std::uint64_t ts) {
  auto self = shared_from_this();
  if (state_ == ConnState::Closing) {
    if (!close_packet_.empty())
      host_->transmit(ext_->destination(remote_), std::nullopt, close_packet_, close_packet_.size());
    return;
  }
  if (state_ == ConnState::Draining || state_ == ConnState::Gone) return;
  sockaddr_in6 from_sa{};
  ngtcp2_path p = path_;
  // With paths of our own the transport keeps one path and never migrates; which address a
  // packet came from is the path table's business. A client stays on the path it dialled for
  // every packet its connection IDs brought here, from the first one on: a socket that stands
  // in front of several transports may answer a dialled address from another one.
  if (!ext_->routing() && side_ == Side::Server) fill_sockaddr(from, from_sa, p.remote);
  packet_from_ = to_ipv6(from);
  ngtcp2_pkt_info pi{};
  pi.ecn = ecn ? static_cast<std::uint8_t>(*ecn) : 0;
  PacketNumbers::Reading reading(packet_numbers_);
  const int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, packet.data(), packet.size(), ts);
  const bool newest = reading.newest();
  if (streams_.acked_since_wake) {
    streams_.acked_since_wake = false;
    if (streams_.room_waiters > 0) changed_.notify_all();
  }
  if (close_error_ && state_ != ConnState::Closing) {  // a stateless reset arrived
    finish_gone();
    return;
  }
  if (rv == 0) {
    ext_->on_packet_received(from, packet.size(), ts, newest);
    if (receive_waiters_ > 0) changed_.notify_all();
    pass_on_rtt_sample();
  }
  switch (rv) {
    case 0:
    case NGTCP2_ERR_DISCARD_PKT:
      break;
    case NGTCP2_ERR_DRAINING:
      enter_draining();
      return;
    case NGTCP2_ERR_CLOSING:
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:  // an attempt the endpoint admitted needs no second address check
      abandon(make_error(Errc::TransportError, "connection dropped"));
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      abandon(make_error(Errc::VersionMismatch));
      return;
    default:
      fail(error_from_liberr(rv), true);
      return;
  }
  if (state_ == ConnState::Established && side_ == Side::Client && peer_.alpn.empty()) {
    fail(make_error(Errc::AlpnMismatch), true);
    return;
  }
  if (confirmed_ && tls_) release_tls();
  // Answer once for everything this receive brought (fewer, fuller packets).
  host_->mark_dirty(self);
}

void ConnectionCore::release_tls() {
  if (conn_) ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
  gnutls_deinit(tls_);
  tls_ = nullptr;
}

void ConnectionCore::on_timer() {
  timer_armed_ = false;
  if (state_ == ConnState::Gone) return;
  if (state_ == ConnState::Closing || state_ == ConnState::Draining) {
    finish_gone();
    return;
  }
  on_expiry();
}

void ConnectionCore::on_expiry() {
  auto self = shared_from_this();
  const auto now = host_->now();
  if (auto due = ext_->next_deadline(); due && *due <= now) ext_->on_timeout(now);
  if (now < ngtcp2_conn_get_expiry(conn_)) {
    if (ext_->has_pending()) {
      flush();
    } else {
      rearm_timer();
    }
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    abandon(make_error(Errc::TimedOut));
    return;
  }
  if (rv != 0) {
    fail(error_from_liberr(rv), true);
    return;
  }
  flush();
}

void ConnectionCore::rearm_timer(std::optional<std::uint64_t> unpaced) {
  if (!conn_ || state_ == ConnState::Gone) return;
  if (state_ == ConnState::Closing || state_ == ConnState::Draining) return;  // the close timer runs
  auto expiry = ngtcp2_conn_get_expiry(conn_);
  const std::uint64_t now = host_->now();
  // The pacing deadline a send pass sets is mostly passed by the time the pass returns (a few
  // small packets at the connection's rate take less time than the calls that sent them). It
  // only says when the next packet may go: after a pass that left nothing queued, it would
  // call for a handler whose pass finds nothing to send (one per packet sent, in a ping-pong).
  // When nothing else is due, the transport lets go of it here, as that handler would have.
  if (unpaced && expiry <= now && *unpaced > now && ngtcp2_conn_handle_expiry(conn_, now) == 0) {
    expiry = ngtcp2_conn_get_expiry(conn_);
  }
  if (auto due = ext_->next_deadline()) expiry = std::min<std::uint64_t>(expiry, *due);
  if (expiry == UINT64_MAX) {
    if (timer_armed_) timer_->cancel();
    timer_armed_ = false;
    return;
  }
  // A deadline already reached (the transport asks for one after nearly every packet it
  // receives, to acknowledge it) is handled after the current handler, and the timer stays
  // where it is: moving it there and back for the next loss deadline would reprogram the
  // system's timer twice per packet. The timer finds its deadline not yet due when it fires
  // and looks again.
  if (expiry <= now) {
    post_expiry();
    return;
  }
  // An earlier wake-up is already set: it looks again when it fires. Moving the timer on
  // every packet would cost a system call each time.
  if (timer_armed_ && timer_deadline_ <= expiry) return;
  timer_armed_ = true;
  timer_deadline_ = expiry;
  std::weak_ptr<ConnectionCore> weak = weak_from_this();
  timer_->schedule(expiry, [weak] {
    if (auto c = weak.lock()) c->on_timer();
  });
}

void ConnectionCore::post_expiry() {
  if (expiry_posted_) return;
  expiry_posted_ = true;
  boost::asio::post(host_->executor, [weak = weak_from_this()] {
    auto c = weak.lock();
    if (!c) return;
    c->expiry_posted_ = false;
    // Once closing, only the close timer ends the connection.
    if (!c->transport() || c->state() == ConnState::Gone || c->state() == ConnState::Closing ||
        c->state() == ConnState::Draining) {
      return;
    }
    c->on_expiry();
  });
}

Bytes ConnectionCore::take_block(std::size_t capacity) {
  if (!streams_.spare_blocks.empty() && streams_.spare_blocks.back().capacity() >= capacity) {
    Bytes b = std::move(streams_.spare_blocks.back());
    streams_.spare_blocks.pop_back();
    return b;
  }
  Bytes b;
  b.reserve(capacity);
  return b;
}

void ConnectionCore::give_block(Bytes&& b) {
  constexpr std::size_t kKeep = 64;  // 4 MiB of 64 KiB blocks at most
  if (streams_.spare_blocks.size() >= kKeep || b.capacity() < 64 * 1024) return;
  b.clear();
  streams_.spare_blocks.push_back(std::move(b));
}

std::shared_ptr<StreamCore> ConnectionCore::make_stream(std::int64_t id) {
  auto s = std::make_shared<StreamCore>(id);
  s->conn = weak_from_this();
  streams_.open[id] = s;
  return s;
}

std::shared_ptr<StreamCore> ConnectionCore::find_stream(std::int64_t id) {
  auto it = streams_.open.find(id);
  return it == streams_.open.end() ? nullptr : it->second;
}

void ConnectionCore::queue_stream(const std::shared_ptr<StreamCore>& s) {
  if (s->queued || s->closed || !s->has_pending_send()) return;
  s->queued = true;
  streams_.send_queue.push_back(s);
}

void ConnectionCore::extend_read(StreamCore& s, std::size_t n) {
  if (!conn_ || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

diagnostics::Error ConnectionCore::closed_error() const {
  return close_error_.value_or(make_error(Errc::LocallyClosed));
}

std::size_t ConnectionCore::packet_limit() const {
  if (!sizes_per_path_) return ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  return ext_->packet_bound(ext_->destination(remote_));
}

std::optional<std::size_t> ConnectionCore::max_datagram_size() const {
  if (!conn_ || state_ != ConnState::Established) return std::nullopt;
  const auto* params = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!params || params->max_datagram_frame_size == 0) return std::nullopt;
  if (ext_->framed() && !ext_->peer()->takes_app_datagrams) return std::nullopt;
  // Short header (1 + connection ID + 4-byte packet number), AEAD tag, frame type and length.
  const std::size_t dcid_len = ngtcp2_conn_get_dcid(conn_)->datalen;
  const std::size_t overhead = 1 + dcid_len + 4 + 16 + 1 + 2;
  const std::size_t path_max = packet_limit();
  const std::size_t by_path = path_max > overhead ? path_max - overhead : 0;
  const std::size_t by_peer = params->max_datagram_frame_size > 3 ? params->max_datagram_frame_size - 3 : 0;
  std::size_t most = std::min(by_path, by_peer);
  if (ext_->framed()) most = most > 0 ? most - 1 : 0;  // the leading byte
  return most;
}

void ConnectionCore::pass_on_rtt_sample() {
  ngtcp2_conn_info st{};
  ngtcp2_conn_get_conn_info(conn_, &st);
  if (st.min_rtt == UINT64_MAX) return;  // no sample yet
  if (st.latest_rtt == seen_latest_rtt_ && st.smoothed_rtt == seen_smoothed_rtt_ && st.rttvar == seen_rttvar_)
    return;
  // The sample less the time the peer held its acknowledgement back, as the transport smoothed
  // it in (smoothed' = (7 * smoothed + sample) / 8): paths measured by challenges, which are
  // answered at once, compare with it. The first sample goes in whole, as the transport takes it.
  std::uint64_t sample = st.latest_rtt;
  if (seen_smoothed_rtt_ != 0) {
    const auto derived =
        8 * static_cast<std::int64_t>(st.smoothed_rtt) - 7 * static_cast<std::int64_t>(seen_smoothed_rtt_);
    sample = static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(derived, 0, static_cast<std::int64_t>(st.latest_rtt)));
  }
  seen_latest_rtt_ = st.latest_rtt;
  seen_smoothed_rtt_ = st.smoothed_rtt;
  seen_rttvar_ = st.rttvar;
  ext_->on_rtt_sample(std::chrono::nanoseconds(sample));
}

std::chrono::nanoseconds ConnectionCore::rtt() const {
  if (!conn_) return closed_rtt_;
  ngtcp2_conn_info st{};
  ngtcp2_conn_get_conn_info(conn_, &st);
  return std::chrono::nanoseconds(st.smoothed_rtt);
}

}  // namespace quic::detail
