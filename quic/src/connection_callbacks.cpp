// What the transport library reports about a connection. Each callback runs inside a call of
// the connection into the library (reading a packet, handling a timer, writing), so it only
// records what happened and wakes waiters; sending is left to the flush that follows.

#include "connection_callbacks.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "connection_core.hpp"
#include "crypto/random.hpp"
#include "packet_numbers.hpp"
#include "tls/raw_public_key.hpp"
#include "tls/session.hpp"
#include "tls/x509.hpp"

namespace quic::detail {

namespace {

ConnectionCore* core_of(void* user_data) {
  return static_cast<ConnectionCore*>(user_data);
}

// Decrypts as the crypto layer does; the packet's number is noted for the read in progress.
int decrypt_cb(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
               const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce,
               std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
  const int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
  if (rv == 0) PacketNumbers::on_decrypted({aad, aadlen});
  return rv;
}

void random_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  crypto::random_fill({dest, len});
}

int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  auto* c = core_of(ud);
  crypto::random_fill({cid->data, cidlen});
  cid->datalen = cidlen;
  c->host().stateless_reset_token({cid->data, cid->datalen}, token);
  c->host().register_cid({cid->data, cid->datalen}, c->shared_from_this());
  c->routes().local_cids.push_back(cid_key({cid->data, cid->datalen}));
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = core_of(ud);
  auto key = cid_key({cid->data, cid->datalen});
  c->host().unregister_cid({cid->data, cid->datalen});
  std::erase(c->routes().local_cids, key);
  return 0;
}

int dcid_status_cb(ngtcp2_conn*, ngtcp2_connection_id_status_type type, std::uint64_t, const ngtcp2_cid*, const std::uint8_t* token,
                   void* ud) {
  auto* c = core_of(ud);
  if (!token) return 0;
  std::span<const std::uint8_t> t(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (type == NGTCP2_CONNECTION_ID_STATUS_TYPE_ACTIVATE) {
    c->host().register_reset_token(t, c->shared_from_this());
    c->routes().reset_tokens.push_back(cid_key(t));
  } else {
    c->host().unregister_reset_token(t);
    std::erase(c->routes().reset_tokens, cid_key(t));
  }
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
  core_of(ud)->set_confirmed();
  return 0;
}

// Handshake messages go to the TLS session while there is one. After it went (the handshake was
// confirmed) only a post-handshake message can come, a session ticket, which has no use here as
// connections never resume.
int recv_crypto_data_cb(ngtcp2_conn* conn, ngtcp2_encryption_level level, std::uint64_t offset,
                        const std::uint8_t* data, std::size_t len, void* ud) {
  if (!core_of(ud)->tls()) return 0;
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, ud);
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  auto* c = core_of(ud);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->tls(), &proto) == 0) {
    c->peer().alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  c->set_established();
  c->end_handshake();
  // A server's handshake is confirmed as it completes (the transport tells only clients).
  if (c->side() == Side::Server) c->set_confirmed();
  if (c->side() == Side::Server && c->transport()) {
    auto token = c->host().make_new_token(c->remote(), c->host().now());
    ngtcp2_conn_submit_new_token(c->transport(), token.data(), token.size());
  }
  c->changed().notify_all();
  return 0;
}

int recv_new_token_cb(ngtcp2_conn*, const std::uint8_t* token, std::size_t tokenlen, void* ud) {
  auto* c = core_of(ud);
  if (tokenlen > 0 && tokenlen <= 256) {
    c->host().remember_token(c->remote(), Bytes(token, token + tokenlen));
  }
  return 0;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto* c = core_of(ud);
  if (!ngtcp2_is_bidi_stream(id)) return 0;  // no unidirectional streams are offered
  auto s = c->make_stream(id);
  c->streams().incoming.push_back(s);
  c->changed().notify_all();
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
  auto* c = core_of(ud);
  auto* s = c->stream_of(id);
  if (!s || s->rx_stopped || s->rx_reset) {
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (len > 0 && s->rx.empty() && s->rx_target_filled < s->rx_target.size()) {
    // A reader waits: its buffer takes what fits, without a stop in between.
    const std::size_t k = std::min(len, s->rx_target.size() - s->rx_target_filled);
    std::memcpy(s->rx_target.data() + s->rx_target_filled, data, k);
    s->rx_target_filled += k;
    data += k;
    len -= k;
  }
  if (len > 0) {
    // Coalesce small arrivals into 64 KiB blocks: one allocation per block, not per packet.
    constexpr std::size_t kBlock = 64 * 1024;
    if (s->rx.empty() || s->rx.back().size() + len > s->rx.back().capacity()) {
      s->rx.push_back(c->take_block(std::max(kBlock, len)));
    }
    s->rx.back().insert(s->rx.back().end(), data, data + len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  // Only a reader waits on what arrives; one that is not waiting finds it when it reads.
  if (s->rx_reader_asleep) {
    s->rx_reader_asleep = false;
    s->changed.notify_all();
  }
  return 0;
}

int acked_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
                         void*) {
  auto* c = core_of(ud);
  auto* s = c->stream_of(id);
  if (!s) return 0;
  std::uint64_t end = offset + len;
  if (end > s->tx_acked) {
    c->streams().tx_buffered -= std::min(c->streams().tx_buffered, end - s->tx_acked);
    s->tx_acked = end;
    while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= s->tx_acked) {
      s->tx_base += s->tx.front().size();
      c->give_block(std::move(s->tx.front()));
      s->tx.pop_front();
      if (s->tx_skip > 0) {
        --s->tx_skip;
      } else {
        s->tx_skip_base = s->tx_base;
      }
    }
  }
  if (s->fin_sent && s->tx_acked >= s->tx_end && !s->all_acked) {
    s->all_acked = true;
    s->changed.notify_all();
  }
  // Writers waiting for room are woken once the whole packet is read, not per stream frame.
  c->streams().acked_since_wake = true;
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud,
                    void*) {
  auto* c = core_of(ud);
  // A stream the peer opened is retired: it may open another.
  if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id))
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  auto s = c->find_stream(id);
  if (!s) return 0;
  s->closed = true;
  // The transport reports no STOP_SENDING of its own; a send half that this side neither
  // reset nor saw acknowledged was stopped by the peer, with the stream's error code.
  if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s->reset_sent && !s->all_acked) {
    s->peer_stop = code;
  } else if (s->write_shut && !s->reset_sent && !s->all_acked && !s->peer_stop) {
    s->peer_stop = 0;
  }
  if (s->fin_sent && !s->reset_sent) s->all_acked = true;
  c->streams().tx_buffered -= std::min(c->streams().tx_buffered, s->tx_end - s->tx_acked);
  s->discard_unacked();
  c->streams().open.erase(id);
  s->changed.notify_all();
  c->changed().notify_all();
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto* c = core_of(ud);
  auto s = c->find_stream(id);
  if (!s) return 0;
  if (!s->rx_fin || !s->rx.empty() || s->rx_target_filled > 0) {
    s->rx_reset = code;
    s->rx.clear();
    s->rx_pos = 0;
    s->rx_target_filled = 0;
  }
  s->changed.notify_all();
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* c = core_of(ud);
  auto s = c->find_stream(id);
  if (!s) return 0;
  s->blocked = false;
  c->queue_stream(s);
  c->changed().notify_all();  // a writer waiting for the peer's credit goes on
  return 0;
}

int extend_max_streams_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  core_of(ud)->changed().notify_all();
  return 0;
}

int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* raw, std::size_t raw_len, void* ud) {
  auto* c = core_of(ud);
  auto app = c->ext().on_datagram({raw, raw_len}, c->packet_from(), c->host().now());
  if (!app) return 0;  // an extension datagram, handled
  const std::uint8_t* data = app->data();
  std::size_t len = app->size();
  std::size_t limit = c->config().datagram_receive_buffer_size.value_or(0);
  if (len > limit) return 0;
  // The oldest datagrams make room for new ones.
  while (!c->datagrams().rx.empty() && c->datagrams().rx_bytes + len > limit) {
    c->datagrams().rx_bytes -= c->datagrams().rx.front().size();
    c->datagrams().rx.pop_front();
  }
  c->datagrams().rx.emplace_back(data, data + len);
  c->datagrams().rx_bytes += len;
  c->changed().notify_all();
  return 0;
}

int ack_datagram_cb(ngtcp2_conn*, std::uint64_t id, void* ud) {
  auto* c = core_of(ud);
  c->ext().on_acked(id, c->host().now());
  return 0;
}

int lost_datagram_cb(ngtcp2_conn*, std::uint64_t id, void* ud) {
  core_of(ud)->ext().on_lost(id);
  return 0;
}

int recv_stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  core_of(ud)->set_closed(make_error(Errc::Reset));
  return 0;
}

}  // namespace

int keep_exporter_secret(gnutls_session_t session, const char* label, const gnutls_datum_t* secret) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  static_cast<ConnectionCore*>(ref->user_data)->exporter().take(session, label, *secret);
  return 0;
}

int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnectionCore*>(ref->user_data);
  const auto cert = tls::peer_certificate(session);
  // Every key goes through the strict check before the application's verifier sees it.
  if (!cert || !tls::peer_key_from_spki(cert->end_entity) || !c->peer().verifier ||
      !c->peer().verifier(c->peer().server_name, cert->end_entity)) {
    c->peer().verifier_rejected = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  c->peer().spki.assign(cert->end_entity.begin(), cert->end_entity.end());
  return 0;
}

int verify_x509_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnectionCore*>(ref->user_data);
  bool admitted = false;
  if (c->peer().x509_check && c->peer().x509_check->verify) {
    const auto chain = tls::peer_x509_chain(session);
    admitted = !chain.empty() && c->peer().x509_check->verify(chain, c->peer().server_name);
  } else if (const auto identity = tls::ServerIdentity::parse(c->peer().server_name)) {
    // The chain against the anchors, and the end certificate against the name (lower case,
    // without a final dot) or the address.
    const auto status = tls::verify_x509_server(session, *c->peer().x509_trust, *identity);
    admitted = status && *status == 0;
  }
  if (!admitted) {
    c->peer().verifier_rejected = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

ngtcp2_callbacks make_callbacks(Side side) {
  ngtcp2_callbacks cb{};
  if (side == Side::Client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = random_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.dcid_status = dcid_status_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.recv_new_token = recv_new_token_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_stream_data_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.extend_max_local_streams_bidi = extend_max_streams_cb;
  cb.recv_datagram = recv_datagram_cb;
  cb.ack_datagram = ack_datagram_cb;
  cb.lost_datagram = lost_datagram_cb;
  cb.recv_stateless_reset = recv_stateless_reset_cb;
  return cb;
}

}  // namespace quic::detail
