/*
 * Sets up a GnuTLS session so that each side checks the other's raw public key during the
 * handshake. configure_session installs one of the two verify callbacks by role; the callback
 * fetches the peer's certificate from the session and hands it to the matching verifier. The
 * client callback also needs the server name it expects, which configure_session has to store in
 * the session before the handshake runs. peer_public_key reads the same certificate to tell which
 * key the peer has.
 */
#include <gnutls/gnutls.h>

#include <string>

#include "crypto/secret.hpp"
#include "tls.hpp"

namespace pellok::tls {
namespace {

using ::tls::gnutls_error;

// The certificate the peer presented and how many followed it.
diagnostics::Result<::tls::PeerCertificate> peer_certificate(gnutls_session_t session) {
  const auto cert = ::tls::peer_certificate(session);
  if (cert) return *cert;
  switch (cert.error()) {
    case ::tls::PeerCertificateErrc::NotTls13:
      return diagnostics::Error(VerifyErrc::PeerIncompatible);
    case ::tls::PeerCertificateErrc::NotRawPublicKey:
      return diagnostics::Error(VerifyErrc::UnsupportedCertificateType);
    // Leaves the switch and ends in BadEncoding below, so a peer that sent no certificate is
    // reported like one that sent an unreadable one.
    case ::tls::PeerCertificateErrc::NoCertificate:
      break;
  }
  return diagnostics::Error(VerifyErrc::BadEncoding);
}

// The client keeps the name it expects beside the session, as the private data
// of a hello extension that is never sent: GnuTLS frees it with the session,
// and the session's user pointer stays free for the transport.
constexpr unsigned kExpectedNameExtension = 0xfe4b;

int expected_name_send(gnutls_session_t, gnutls_buffer_t) {
  return 0;
}  // nothing goes on the wire
int expected_name_recv(gnutls_session_t, const unsigned char*, std::size_t) {
  return 0;
}
// Frees the string that configure_session allocated. The type in the cast must stay the one
// allocated there, because GnuTLS keeps only an untyped pointer.
void expected_name_deinit(gnutls_ext_priv_data_t data) {
  delete static_cast<std::string*>(data);
}

// GnuTLS ends the handshake on any nonzero result. A missing name is refused as well, since
// without it there is no key to compare the server's with. Only pass or fail gets through here:
// the verifier's own error is dropped.
int verify_as_client(gnutls_session_t session) {
  const auto peer = peer_certificate(session);
  if (!peer) return -1;
  gnutls_ext_priv_data_t data = nullptr;
  if (gnutls_ext_get_data(session, kExpectedNameExtension, &data) < 0 || data == nullptr) return -1;
  const auto& name = *static_cast<const std::string*>(data);
  const auto ok = ServerCertificateVerifier{}.verify_server_cert(peer->end_entity, peer->intermediates, name);
  return ok ? 0 : -1;
}

int verify_as_server(gnutls_session_t session) {
  const auto peer = peer_certificate(session);
  if (!peer) return -1;
  return ClientCertificateVerifier{}.verify_client_cert(peer->end_entity, peer->intermediates) ? 0 : -1;
}

}  // namespace

diagnostics::Result<std::shared_ptr<const EndpointCredentials>> EndpointCredentials::from_secret_key(
    const SecretKey& key) {
  const crypto::Ed25519Seed seed(key.secret_bytes());
  auto cred = ::tls::Credentials::from_seed(seed);
  if (!cred) return std::move(cred).error();
  return std::shared_ptr<const EndpointCredentials>(
      new EndpointCredentials(std::move(*cred), key.public_key()));
}

// Prints the public key only; the secret key appears as a fixed placeholder.
std::string EndpointCredentials::debug() const {
  return "ResolveRawPublicKeyCert { key: CertifiedKey { cert: [" + public_key_.debug() +
         "], key: PellokSecretKey { key: SecretKey(..) } } }";
}

diagnostics::Result<void> configure_session(gnutls_session_t session, Role role,
                                            const EndpointCredentials& credentials,
                                            std::string_view expected_server_name) {
  // A client without a name could never pass verify_as_client, so it is refused here, before the
  // session is touched.
  if (role == Role::Client && expected_server_name.empty()) {
    return diagnostics::Error(VerifyErrc::NotValidForName);
  }
  if (auto r = ::tls::configure_session(session, role, credentials.raw(), expected_server_name); !r) return r;
  if (role == Role::Client) {
    gnutls_ext_priv_data_t old = nullptr;
    // A negative result means that nothing is stored under this id yet, so the extension is
    // registered first; a session configured before skips the registration.
    if (gnutls_ext_get_data(session, kExpectedNameExtension, &old) < 0) {
      if (int rc = gnutls_session_ext_register(
              session, "pellok-expected-name", kExpectedNameExtension, GNUTLS_EXT_TLS, expected_name_recv,
              expected_name_send, expected_name_deinit, nullptr, nullptr, GNUTLS_EXT_FLAG_CLIENT_HELLO);
          rc < 0) {
        return gnutls_error(rc, "gnutls_session_ext_register");
      }
    } else {
      delete static_cast<std::string*>(old);
    }
    gnutls_ext_set_data(session, kExpectedNameExtension, new std::string(expected_server_name));
    gnutls_session_set_verify_function(session, verify_as_client);
  } else {
    gnutls_session_set_verify_function(session, verify_as_server);
  }
  return {};
}

// Parses the key but checks neither the expected name nor the intermediates; those checks belong
// to the verify callbacks.
diagnostics::Result<PublicKey> peer_public_key(gnutls_session_t session) {
  const auto peer = peer_certificate(session);
  if (!peer) return peer.error();
  return public_key_from_spki(peer->end_entity);
}

}  // namespace pellok::tls
