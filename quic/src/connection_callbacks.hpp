#pragma once
// The callbacks a connection gives the transport library and the TLS library.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include "quic/connection.hpp"

namespace quic::detail {

// The transport library's callbacks of a client or a server connection; the user data of
// every callback is the ConnectionCore.
ngtcp2_callbacks make_callbacks(Side side);

// The TLS verify function: the peer must present a raw Ed25519 key that passes the strict
// check and the connection's verifier. The session's user pointer is the connection's
// ngtcp2_crypto_conn_ref.
int verify_peer(gnutls_session_t session);
// The same for a server that presents an X.509 chain: the client's own check, or the chain
// against the trust anchors and the server name.
int verify_x509_peer(gnutls_session_t session);
// The TLS key-log hook: keeps the exporter secret in the connection's exporter and nothing else
// (it also stands in for the library's own hook, which writes secrets to a file).
int keep_exporter_secret(gnutls_session_t session, const char* label, const gnutls_datum_t* secret);

}  // namespace quic::detail
