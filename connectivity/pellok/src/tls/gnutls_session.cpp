#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <array>
#include <cstring>

#include "crypto/secret.hpp"
#include "pellok/tls.hpp"

namespace pellok::tls {
namespace {

diagnostics::Error gnutls_error(int code, std::string_view what) {
  return diagnostics::Error(GnutlsErrc::Failure)
      .with_field("call", std::string(what))
      .with_detail(std::string(what) + ": " + gnutls_strerror(code));
}

// The certificate the peer presented and how many followed it.
struct PeerCertificate {
  std::span<const std::uint8_t> end_entity;
  std::size_t intermediates = 0;
};

diagnostics::Result<PeerCertificate> peer_certificate(gnutls_session_t session) {
  if (gnutls_protocol_get_version(session) != GNUTLS_TLS1_3)
    return diagnostics::Error(VerifyErrc::PeerIncompatible);
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    return diagnostics::Error(VerifyErrc::UnsupportedCertificateType);
  }
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return diagnostics::Error(VerifyErrc::BadEncoding);
  return PeerCertificate{{certs[0].data, certs[0].size}, count - 1};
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
void expected_name_deinit(gnutls_ext_priv_data_t data) {
  delete static_cast<std::string*>(data);
}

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

const char* priority_string() noexcept {
  return "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:-SIGN-ALL:"
         "+SIGN-EDDSA-ED25519";
}

diagnostics::Result<std::shared_ptr<const Credentials>> Credentials::from_secret_key(const SecretKey& key) {
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&cred); rc < 0) {
    return gnutls_error(rc, "gnutls_certificate_allocate_credentials");
  }
  gnutls_privkey_t privkey = nullptr;
  if (int rc = gnutls_privkey_init(&privkey); rc < 0) {
    gnutls_certificate_free_credentials(cred);
    return gnutls_error(rc, "gnutls_privkey_init");
  }
  crypto::SecretBytes<32> secret(key.secret_bytes());
  std::array<std::uint8_t, 32> pub = key.public_key().bytes();
  const gnutls_datum_t x{pub.data(), static_cast<unsigned>(pub.size())};
  const gnutls_datum_t k{secret.data(), static_cast<unsigned>(secret.size())};
  int rc = gnutls_privkey_import_ecc_raw(privkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  secret.wipe();
  if (rc < 0) {
    gnutls_privkey_deinit(privkey);
    gnutls_certificate_free_credentials(cred);
    return gnutls_error(rc, "gnutls_privkey_import_ecc_raw");
  }
  auto spki = public_key_spki_der(key.public_key());
  const gnutls_datum_t spki_datum{spki.data(), static_cast<unsigned>(spki.size())};
  gnutls_pcert_st pcert{};
  rc = gnutls_pcert_import_rawpk_raw(&pcert, &spki_datum, GNUTLS_X509_FMT_DER, 0, 0);
  if (rc < 0) {
    gnutls_privkey_deinit(privkey);
    gnutls_certificate_free_credentials(cred);
    return gnutls_error(rc, "gnutls_pcert_import_rawpk_raw");
  }
  // The credentials take ownership of the certificate and the key.
  rc = gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, privkey);
  if (rc < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(privkey);
    gnutls_certificate_free_credentials(cred);
    return gnutls_error(rc, "gnutls_certificate_set_key");
  }
  return std::shared_ptr<const Credentials>(new Credentials(cred, key.public_key()));
}

Credentials::~Credentials() {
  gnutls_certificate_free_credentials(cred_);
}

std::string Credentials::debug() const {
  return "ResolveRawPublicKeyCert { key: CertifiedKey { cert: [" + public_key_.debug() +
         "], key: PellokSecretKey { key: SecretKey(..) } } }";
}

diagnostics::Result<void> configure_session(gnutls_session_t session, Role role,
                                            const Credentials& credentials,
                                            std::string_view expected_server_name) {
  const char* err_pos = nullptr;
  if (int rc = gnutls_priority_set_direct(session, priority_string(), &err_pos); rc < 0) {
    return gnutls_error(rc, "gnutls_priority_set_direct");
  }
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials.get()); rc < 0) {
    return gnutls_error(rc, "gnutls_credentials_set");
  }
  if (role == Role::Client) {
    if (expected_server_name.empty()) return diagnostics::Error(VerifyErrc::NotValidForName);
    if (int rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, expected_server_name.data(),
                                        expected_server_name.size());
        rc < 0) {
      return gnutls_error(rc, "gnutls_server_name_set");
    }
    gnutls_ext_priv_data_t old = nullptr;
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
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(session, verify_as_server);
  }
  return {};
}

diagnostics::Result<PublicKey> peer_public_key(gnutls_session_t session) {
  const auto peer = peer_certificate(session);
  if (!peer) return peer.error();
  return public_key_from_spki(peer->end_entity);
}

}  // namespace pellok::tls
