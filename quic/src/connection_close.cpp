// How a connection ends: closing with a CONNECTION_CLOSE (and answering the peer's late
// packets with it), draining after the peer's close, ending at once, and the reasons the
// application reads.

#include <gnutls/gnutls.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <string>

#include "connection_core.hpp"
#include "tls/gnutls_error.hpp"

namespace quic::detail {

// The anchor holds the connection weakly, so one that is already destroyed needs nothing;
// otherwise losing the anchor starts an ordinary close through handles_dropped.
Anchor::~Anchor() {
  if (auto c = conn.lock()) c->handles_dropped();
}

// Reads the peer's close frame out of conn_, so it has to run before the handler posted by
// release_after_close deletes that. Application closes are tested first because their codes are a
// separate number space: an application's code 2 is not the transport's CONNECTION_REFUSED.
diagnostics::Error ConnectionCore::error_from_peer_close() {
  const ngtcp2_ccerr& cc = *ngtcp2_conn_get_ccerr(conn_);
  const std::string_view reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  if (cc.type == NGTCP2_CCERR_TYPE_APPLICATION) {
    return make_error(Errc::ApplicationClosed, {}, cc.error_code, reason);
  }
  if (cc.error_code == NGTCP2_CONNECTION_REFUSED) return make_error(Errc::Refused, {}, cc.error_code, reason);
  // TLS alerts take up 256 transport codes from 0x100 on: code 0x178 gives alert 0x78 (120),
  // no_application_protocol, and so AlpnMismatch.
  if (cc.error_code >= NGTCP2_CRYPTO_ERROR && cc.error_code < NGTCP2_CRYPTO_ERROR + 0x100) {
    const int alert = static_cast<int>(cc.error_code - NGTCP2_CRYPTO_ERROR);
    return make_error(alert == GNUTLS_A_NO_APPLICATION_PROTOCOL ? Errc::AlpnMismatch : Errc::Tls,
                      "the peer sent TLS alert " + tls::alert_name(alert), cc.error_code, reason);
  }
  return make_error(Errc::TransportError, {}, cc.error_code, reason);
}

diagnostics::Error ConnectionCore::error_from_liberr(int rv) {
  if (rv == NGTCP2_ERR_CRYPTO) {
    // The verify callbacks set this flag before they fail the handshake; without it a refused peer
    // would look like any other TLS alert.
    if (peer_.verifier_rejected)
      return make_error(Errc::PeerRejected, peer_.server_name.empty() ? "" : "server " + peer_.server_name);
    const int alert = ngtcp2_conn_get_tls_alert(conn_);
    if (alert == GNUTLS_A_NO_APPLICATION_PROTOCOL) return make_error(Errc::AlpnMismatch);
    return make_error(Errc::Tls, "TLS alert " + tls::alert_name(alert));
  }
  if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION || rv == NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE) {
    return make_error(Errc::VersionMismatch);
  }
  return make_error(Errc::TransportError, ngtcp2_strerror(rv));
}

void ConnectionCore::set_closed(diagnostics::Error why) {
  // The first reason wins, so later calls only repeat the notifications.
  if (!close_error_) close_error_ = std::move(why);
  ext_->on_connection_closed(host_->now());
  changed_.notify_all();
  for (auto& [id, s] : streams_.open) s->changed.notify_all();
  // stream_close_cb erases a stream from open but leaves it in incoming, so both lists are walked.
  for (auto& s : streams_.incoming) s->changed.notify_all();
}

void ConnectionCore::finish_gone() {
  if (state_ == ConnState::Gone) return;
  state_ = ConnState::Gone;
  if (!close_error_) close_error_ = make_error(Errc::LocallyClosed);
  timer_->cancel();
  end_handshake();
  // Passes a copy of the stored reason. After abandon this is the second set_closed, so ext_ can
  // hear of one close more than once.
  set_closed(*close_error_);
  host_->remove(this);
}

void ConnectionCore::start_close_timer() {
  const auto pto = ngtcp2_conn_get_pto(conn_);
  std::weak_ptr<ConnectionCore> weak = weak_from_this();
  // The close timer is not one that rearm_timer tracks; that method returns early while closing or
  // draining.
  timer_armed_ = false;
  // Three probe timeouts: a PTO of 100 ms keeps the state for 300 ms. The PTO is read from conn_,
  // so this runs while conn_ still exists.
  timer_->schedule(host_->now() + 3 * pto, [weak] {
    if (auto c = weak.lock()) c->finish_gone();
  });
}

void ConnectionCore::release_after_close() {
  // Not at once: the transport may be inside a call that closed the connection.
  std::weak_ptr<ConnectionCore> weak = weak_from_this();
  boost::asio::post(host_->executor, [weak] {
    auto c = weak.lock();
    // finish_gone may have run between the post and this handler.
    if (!c || (c->state_ != ConnState::Closing && c->state_ != ConnState::Draining)) return;
    if (!c->conn_) return;
    // The keying-material exporter still answers for a connection that completed its
    // handshake; it keeps its own copy of the secret, so the TLS session goes in any case.
    c->closed_rtt_ = c->rtt();
    ngtcp2_conn_del(c->conn_);
    // Cleared before release_tls, which would otherwise detach the TLS handle from a deleted
    // connection; rtt() also switches to closed_rtt_ on null.
    c->conn_ = nullptr;
    if (c->tls_) c->release_tls();
  });
}

void ConnectionCore::enter_draining() {
  if (state_ == ConnState::Closing || state_ == ConnState::Draining || state_ == ConnState::Gone) return;
  state_ = ConnState::Draining;
  set_closed(error_from_peer_close());
  start_close_timer();
  release_after_close();
}

// Ends the connection from this side. With a close frame it stays in Closing until the timer
// fires; without one, or without a transport, it is gone at once.
void ConnectionCore::fail(diagnostics::Error why, bool send_close) {
  if (state_ == ConnState::Closing || state_ == ConnState::Draining || state_ == ConnState::Gone) return;
  set_closed(std::move(why));
  if (!send_close || !conn_) {
    finish_gone();
    return;
  }
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  // Taken from close_error_, not from the moved-from argument, so an earlier reason also decides
  // which kind of frame is sent.
  const diagnostics::Error& e = *close_error_;
  const std::string reason = reason_of(e);  // the close frame points at it until it is written
  if (e.is(Errc::LocallyClosed)) {
    ngtcp2_ccerr_set_application_error(
        &cc, code_of(e), reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  } else if (e.is(Errc::PeerRejected) || e.is(Errc::Tls) || e.is(Errc::AlpnMismatch)) {
    ngtcp2_ccerr_set_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_ccerr_set_transport_error(&cc, NGTCP2_INTERNAL_ERROR, nullptr, 0);
  }
  close_packet_.resize(kMaxUdpPayload);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_packet_.data(),
                                                    close_packet_.size(), &cc, host_->now());
  if (n > 0) {
    // Cut to the written length because on_packet resends exactly these bytes for late packets;
    // when nothing was written the buffer is emptied and on_packet stays silent.
    close_packet_.resize(static_cast<std::size_t>(n));
    host_->transmit(ext_->destination(remote_), std::nullopt, close_packet_, close_packet_.size());
  } else {
    close_packet_.clear();
  }
  state_ = ConnState::Closing;
  start_close_timer();
  release_after_close();
}

void ConnectionCore::close_app(std::uint64_t code, std::string_view reason) {
  // LocallyClosed makes fail send an application close with this code; the reason is cut to 1024
  // bytes.
  fail(make_error(Errc::LocallyClosed, {}, code, reason.substr(0, 1024)), true);
}

// Ends without telling the peer, even from Closing or Draining, and does not wait for the close
// timer.
void ConnectionCore::abandon(diagnostics::Error why) {
  if (state_ == ConnState::Gone) return;
  set_closed(std::move(why));
  finish_gone();
}

void ConnectionCore::on_stateless_reset() {
  if (state_ == ConnState::Gone) return;
  set_closed(make_error(Errc::Reset));
  finish_gone();
}

void ConnectionCore::handles_dropped() {
  if (state_ == ConnState::Handshaking || state_ == ConnState::Established) close_app(0, "");
}

}  // namespace quic::detail
