// Writing a connection's packets. One send pass writes extension datagrams first (each in a
// packet of its own, so a probe leaves on the path it is for), then application datagrams and
// stream data in batches of equal-sized packets, one transmit per batch.
//
// The transport fills a datagram's packet with whatever else it has to send: acknowledgements,
// credit, resent data and, while the congestion window is full, the probe its loss recovery
// sends after a probe timeout. So a datagram for another address than the one traffic goes to
// leaves after one packet where traffic goes: were every probe to leave with a challenge for an
// address that never answers, the packets a dead path took would fill the window until the
// connection timed out, since only an acknowledgement of a later packet shows them lost.

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>

#include "connection_core.hpp"
#include "ngtcp2_address.hpp"
#include "packet_batch.hpp"

namespace quic::detail {

namespace {

std::optional<Ecn> ecn_of(const ngtcp2_pkt_info& pi) {
  return pi.ecn ? std::optional<Ecn>(static_cast<Ecn>(pi.ecn & 3)) : std::nullopt;
}

// How a send pass ended.
enum class PassEnd : std::uint8_t {
  Done,     // the transport had nothing more to write
  Blocked,  // the socket would block: the endpoint flushes again once it is writable
  Failed,   // the transport failed and the connection is closing
};

class SendPass {
 public:
  SendPass(ConnectionCore& c, std::uint64_t now)
      : c_(c),
        ts_(now),
        pkt_max_(c.sizes_per_path() ? c.packet_limit() : ngtcp2_conn_get_max_tx_udp_payload_size(c.transport())),
        batch_(c.host().send_buffer(), max_packets(c, pkt_max_)) {
    ngtcp2_path_storage_zero(&ps_);
  }

  PassEnd run() {
    write_extension_datagrams();
    if (failed_) return PassEnd::Failed;
    if (blocked_) return PassEnd::Blocked;
    return write_packets();
  }

 private:
  static std::size_t max_packets(const ConnectionCore& c, std::size_t pkt_max) {
    const std::size_t path_max = std::max<std::size_t>(
        1, c.sizes_per_path() ? pkt_max : ngtcp2_conn_get_path_max_tx_udp_payload_size(c.transport()));
    const std::size_t quantum =
        std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(c.transport()) / path_max);
    // One transmit stays within a UDP datagram's 64 KiB, and the send buffer holds it whole.
    const std::size_t fit = std::min(c.host().send_buffer().size(), kMaxTransmitBytes) / path_max;
    return std::max<std::size_t>(1, std::min({c.host().max_segments(), kMaxBatch, quantum, fit}));
  }

  // The most the next packet may take: the largest the transport writes (with sizes per path,
  // the bound of the path traffic goes on), within the buffer.
  std::size_t room() const { return std::min(pkt_max_, batch_.room()); }
  // The most a packet of extension datagram `d` may take: a probe its own size; one for another
  // address within that address's bound as well, since a packet the datagram did not fit in goes
  // where traffic goes.
  std::size_t room_for(const ConnectionExtensions::Datagram& d) const {
    if (d.pad_to > 0) return std::min<std::size_t>(d.pad_to, batch_.room());
    if (c_.sizes_per_path() && d.to) return std::min(c_.ext().packet_bound(*d.to), room());
    return room();
  }

  // Where the packets just written go.
  Address destination() const {
    const Address chosen = from_ngtcp2(ps_.path.remote);
    return c_.ext().destination(chosen.port() ? chosen : c_.remote());
  }

  void transmit(const Address& to, std::span<const std::uint8_t> bytes, std::size_t segment,
                std::size_t packets) {
    c_.ext().on_packet_sent(to, bytes.size(), ts_, packets);
    c_.host().transmit(to, ecn_of(pi_), bytes, segment);
    if (c_.host().send_blocked()) {
      c_.host().wait_for_send(c_.shared_from_this());
      blocked_ = true;
    }
  }

  void write_extension_datagrams() {
    for (int n = 0; n < 64 && !blocked_ && c_.ext().framed(); ++n) {
      auto* d = c_.ext().front();
      if (!d) return;
      // A probe of a path's packet size also goes after such a packet, which takes the
      // acknowledgements and control frames that would otherwise keep the probe out of its own
      // packet and send that packet, probe-sized, where traffic goes.
      if (!led_ && d->to && (d->pad_to > 0 || to_ipv6(*d->to) != to_ipv6(destination()))) {
        led_ = true;
        if (!write_lead_packet()) return;
        continue;
      }
      int accepted = 0;
      ngtcp2_vec dv{d->bytes.data(), d->bytes.size()};
      const auto nw = ngtcp2_conn_writev_datagram(c_.transport(), &ps_.path, &pi_, batch_.tail(), room_for(*d),
                                                  &accepted, 0, d->id, &dv, 1, ts_);
      if (nw < 0) {
        c_.ext().discard_front();
        continue;
      }
      if (nw == 0) return;  // congestion or pacing: the next flush sends it
      const auto size = static_cast<std::size_t>(nw);
      if (!accepted && d->pad_to > 0 && size > pkt_max_) {
        // The transport filled the probe's packet with frames it resends ahead of datagrams, so
        // the packet is too large for where traffic goes. It goes where the probe would have,
        // as one of the probe's tries (loss recovery resends its frames if that path cannot
        // carry it); the next try waits for the next pass, so the resent frames can leave first.
        const Address to = *d->to;
        c_.ext().discard_front();
        transmit(to, {batch_.tail(), size}, size, 1);
        return;
      }
      const Address to = accepted && d->to ? *d->to : destination();
      if (accepted) c_.ext().pop_front(true, size);
      transmit(to, {batch_.tail(), size}, size, 1);
    }
  }

  // One packet where traffic goes, of what the transport has to send besides new stream data
  // (nothing when it has nothing). False when the pass ends (the transport failed, or the
  // socket would block).
  bool write_lead_packet() {
    ngtcp2_ssize ndatalen = -1;
    const auto nw = ngtcp2_conn_writev_stream(c_.transport(), &ps_.path, &pi_, batch_.tail(), room(), &ndatalen,
                                              NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts_);
    if (nw < 0) {
      c_.fail(c_.error_from_liberr(static_cast<int>(nw)), true);
      failed_ = true;
      return false;
    }
    const auto size = static_cast<std::size_t>(nw);
    if (size > 0) transmit(destination(), {batch_.tail(), size}, size, 1);
    return !blocked_;
  }

  PassEnd write_packets() {
    for (int guard = 0; guard < 1'000'000 && !blocked_; ++guard) {
      const auto written = c_.datagrams().tx.empty() ? write_stream_data() : write_app_datagram();
      if (!written) continue;  // nothing went into the packet yet: try the next thing to send
      if (*written < 0) {
        send_batch();
        c_.fail(c_.error_from_liberr(static_cast<int>(*written)), true);
        return PassEnd::Failed;
      }
      if (*written == 0) break;
      add_packet(static_cast<std::size_t>(*written));
    }
    send_batch();
    return blocked_ ? PassEnd::Blocked : PassEnd::Done;
  }

  // A packet of `n` bytes was written at the batch's tail.
  void add_packet(std::size_t n) {
    if (batch_.needs_own_batch(n)) {
      // Segments of one transmit share a size; a larger packet starts the next transmit.
      const std::size_t at = batch_.size();
      send_batch();
      if (blocked_) return;  // the packet is lost; recovery resends its frames
      batch_.move_to_front(at, n);
    }
    if (batch_.add(n)) send_batch();
  }

  void send_batch() {
    if (batch_.empty()) return;
    transmit(destination(), batch_.bytes(), batch_.segment_size(), batch_.packets());
    batch_.clear();
  }

  // The front application datagram, coalesced with what follows when it fits. Empty when
  // nothing was written yet.
  std::optional<ngtcp2_ssize> write_app_datagram() {
    auto& front = c_.datagrams().tx.front();
    int accepted = 0;
    ngtcp2_vec dv{front.data(), front.size()};
    const auto nwrite =
        ngtcp2_conn_writev_datagram(c_.transport(), &ps_.path, &pi_, batch_.tail(), room(), &accepted,
                                    NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &dv, 1, ts_);
    const bool refused = nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE;
    // A datagram that did not fit goes into the next packet; one that keeps missing (the path
    // shrank under it) is dropped, as unreliable data may be.
    if (accepted || refused || (nwrite > 0 && ++dgram_misses_ >= 8)) {
      c_.datagrams().tx_bytes -= front.size();
      c_.datagrams().tx.pop_front();
      dgram_misses_ = 0;
      if (refused) return std::nullopt;
    }
    if (nwrite == NGTCP2_ERR_WRITE_MORE) return std::nullopt;
    return nwrite;
  }

  // The next stream with something to send, dropping the ones that have nothing any more.
  std::shared_ptr<StreamCore> next_stream() {
    while (!c_.streams().send_queue.empty()) {
      auto& f = c_.streams().send_queue.front();
      if (!f->closed && !f->reset_sent && !f->write_shut && !f->blocked && f->has_pending_send()) return f;
      f->queued = false;
      c_.streams().send_queue.pop_front();
    }
    return nullptr;
  }

  // Stream data of the next stream (or acknowledgements and control frames alone). Empty
  // when nothing was written yet.
  std::optional<ngtcp2_ssize> write_stream_data() {
    auto s = next_stream();
    std::array<ngtcp2_vec, 8> vec{};
    std::size_t vcnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    bool sent_fin = false;
    if (s) {
      sid = s->id;
      // Skip the chunks already handed over (their start offset is cached).
      while (s->tx_skip < s->tx.size() && s->tx_skip_base + s->tx[s->tx_skip].size() <= s->tx_sent) {
        s->tx_skip_base += s->tx[s->tx_skip].size();
        ++s->tx_skip;
      }
      std::uint64_t pos = s->tx_skip_base;
      for (std::size_t i = s->tx_skip; i < s->tx.size() && vcnt < vec.size(); ++i) {
        auto& chunk = s->tx[i];
        const std::uint64_t from = std::max(pos, s->tx_sent) - pos;
        vec[vcnt++] = {chunk.data() + from, static_cast<std::size_t>(chunk.size() - from)};
        pos += chunk.size();
      }
      if (s->fin_requested && (vcnt == 0 || pos >= s->tx_end)) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        sent_fin = true;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    const auto nwrite = ngtcp2_conn_writev_stream(c_.transport(), &ps_.path, &pi_, batch_.tail(), room(),
                                                  &ndatalen, flags, sid, vec.data(), vcnt, ts_);
    if (!s) return nwrite == NGTCP2_ERR_WRITE_MORE ? std::nullopt : std::optional(nwrite);
    if (ndatalen >= 0) {
      s->tx_sent += static_cast<std::uint64_t>(ndatalen);
      if (sent_fin && s->tx_sent >= s->tx_end) s->fin_sent = true;
    }
    if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      s->blocked = true;
      return std::nullopt;
    }
    if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // The peer stopped the stream (the transport answered with RESET_STREAM).
      s->write_shut = true;
      s->changed.notify_all();
      return std::nullopt;
    }
    if (nwrite == NGTCP2_ERR_WRITE_MORE) return std::nullopt;
    return nwrite;
  }

  ConnectionCore& c_;
  const std::uint64_t ts_;
  const std::size_t pkt_max_;
  PacketBatch batch_;
  ngtcp2_path_storage ps_;
  ngtcp2_pkt_info pi_{};
  int dgram_misses_ = 0;
  bool blocked_ = false;
  bool failed_ = false;
  bool led_ = false;  // a packet where traffic goes was written before a datagram for elsewhere
};

}  // namespace

void ConnectionCore::flush() {
  if (!conn_ || state_ == ConnState::Closing || state_ == ConnState::Draining || state_ == ConnState::Gone)
    return;
  if (in_flush_) {
    flush_again_ = true;
    return;
  }
  auto self = shared_from_this();
  in_flush_ = true;
  std::optional<std::uint64_t> unpaced;  // the transport's deadline before the last pass paced it
  for (int round = 0; round < 4; ++round) {
    flush_again_ = false;
    if (host_->send_blocked()) {
      host_->wait_for_send(self);
      break;
    }
    const std::uint64_t ts = host_->now();
    const auto end = SendPass(*this, ts).run();
    if (end == PassEnd::Failed) {
      in_flush_ = false;
      return;
    }
    unpaced = ngtcp2_conn_get_expiry(conn_);
    // Pacing starts once the handshake is done: until its first round-trip sample the
    // transport paces as if a round trip took a millisecond, which on a near path would space
    // out a handshake flight that the peer's answer, not a timer, should release.
    if (state_ == ConnState::Established) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    if (!flush_again_ || end == PassEnd::Blocked) break;
  }
  in_flush_ = false;
  // With stream data or datagrams still queued, the pacing deadline stands: the pass it calls
  // for may send them.
  const bool all_sent = streams_.send_queue.empty() && datagrams_.tx.empty();
  rearm_timer(all_sent ? unpaced : std::nullopt);
}

void ConnectionCore::request_flush() {
  // A connection waiting for the endpoint's flush after a receive is sent by that flush, which
  // runs after the current handler as a pass of our own would. The reader that the receive woke
  // (extending the peer's credit as it reads) would otherwise queue a pass that finds nothing.
  if (flush_posted_ || routes_.dirty) return;
  flush_posted_ = true;
  boost::asio::post(host_->executor, [c = shared_from_this()] {
    c->flush_posted_ = false;
    c->flush();
  });
}

}  // namespace quic::detail
