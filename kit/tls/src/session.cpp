/*
 * Sets up GnuTLS sessions for TLS 1.3 with Ed25519 raw public keys on both sides, and reads back
 * what the peer presented. configure_session() runs before the handshake and peer_certificate()
 * after it, when it checks that the session did end up in that mode.
 */
#include "tls/session.hpp"

#include "tls/gnutls_error.hpp"

namespace tls {

// Each -ALL empties a list before the + entries refill it, so the order matters. Key exchange
// groups stay as NORMAL has them.
const char* priority_string() noexcept {
  return "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
         "-SIGN-ALL:+SIGN-EDDSA-ED25519:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_"
         "MODE";
}

namespace {

// The priorities parsed once for every session: a session that parses them itself keeps its own
// copy, several KiB each, which adds up over thousands of handshakes. GnuTLS counts the sessions
// that use the shared copy; it lives as long as the process.
struct SharedPriority {
  gnutls_priority_t handle = nullptr;
  int rc = 0;
  // The constructor keeps the code in rc; as the parse is not repeated, a failure comes back from
  // each configure_session() call.
  SharedPriority() { rc = gnutls_priority_init(&handle, priority_string(), nullptr); }
};

const SharedPriority& shared_priority() {
  static const SharedPriority priority;
  return priority;
}

}  // namespace

// GnuTLS keeps a pointer to the credentials, so they must outlive the session.
diagnostics::Result<void> configure_session(gnutls_session_t session, Role role,
                                            const Credentials& credentials, std::string_view server_name) {
  const auto& priority = shared_priority();
  if (priority.rc < 0) return gnutls_error(priority.rc, "gnutls_priority_init");
  if (int rc = gnutls_priority_set(session, priority.handle); rc < 0) {
    return gnutls_error(rc, "gnutls_priority_set");
  }
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials.get()); rc < 0) {
    return gnutls_error(rc, "gnutls_credentials_set");
  }
  if (role == Role::Server) {
    // With REQUIRE the handshake fails when the client presents no certificate, which makes
    // authentication mutual.
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  } else if (!server_name.empty()) {
    if (int rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
        rc < 0) {
      return gnutls_error(rc, "gnutls_server_name_set");
    }
  }
  return {};
}

const diagnostics::ErrorDomain& error_domain(PeerCertificateErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "PeerCertificateError",
      {{PeerCertificateErrc::NotTls13, "NotTls13", "the handshake is not TLS 1.3"},
       {PeerCertificateErrc::NotRawPublicKey, "NotRawPublicKey", "the peer presented no raw public key"},
       {PeerCertificateErrc::NoCertificate, "NoCertificate", "the peer presented no certificate"}}};
  return domain;
}

diagnostics::Result<PeerCertificate, PeerCertificateErrc> peer_certificate(gnutls_session_t session) {
  if (gnutls_protocol_get_version(session) != GNUTLS_TLS1_3) return PeerCertificateErrc::NotTls13;
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    return PeerCertificateErrc::NotRawPublicKey;
  }
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return PeerCertificateErrc::NoCertificate;
  // The first entry is the peer's own; the second value counts what came after it, 0 when it sent
  // just one.
  return PeerCertificate{{certs[0].data, certs[0].size}, count - 1};
}

}  // namespace tls
