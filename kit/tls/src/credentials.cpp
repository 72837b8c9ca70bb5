/*
 * Builds GnuTLS credentials from an Ed25519 seed and manages their lifetime. The seed yields the
 * public key; the pair becomes a GnuTLS private key, the public half is also wrapped as a raw-key
 * certificate, and both are attached to one credentials handle. One object owns that handle at a
 * time, and a null handle marks an object that was moved from.
 */
#include "tls/credentials.hpp"

#include <gnutls/abstract.h>

#include <utility>

#include "tls/gnutls_error.hpp"
#include "tls/raw_public_key.hpp"

namespace tls {

diagnostics::Result<Credentials> Credentials::from_seed(const crypto::Ed25519Seed& seed) {
  const auto key = crypto::ed25519_public_key(seed.span());
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&cred); rc < 0) {
    return gnutls_error(rc, "gnutls_certificate_allocate_credentials");
  }
  gnutls_privkey_t privkey = nullptr;
  if (int rc = gnutls_privkey_init(&privkey); rc < 0) {
    // From here each failure path releases by hand the handles made before it, since no
    // Credentials object owns them until the return.
    gnutls_certificate_free_credentials(cred);
    return gnutls_error(rc, "gnutls_privkey_init");
  }
  // GnuTLS copies both; the datums only point at our bytes for the call.
  const gnutls_datum_t x{const_cast<std::uint8_t*>(key.data()), static_cast<unsigned>(key.size())};
  const gnutls_datum_t k{const_cast<std::uint8_t*>(seed.data()), static_cast<unsigned>(seed.size())};
  // An Ed25519 public key has a single coordinate, so y is null; x is the public key and k the
  // seed.
  if (int rc = gnutls_privkey_import_ecc_raw(privkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k); rc < 0) {
    gnutls_privkey_deinit(privkey);
    gnutls_certificate_free_credentials(cred);
    return gnutls_error(rc, "gnutls_privkey_import_ecc_raw");
  }
  auto spki = ed25519_spki_der(key);
  const gnutls_datum_t spki_datum{spki.data(), static_cast<unsigned>(spki.size())};
  gnutls_pcert_st pcert{};
  if (int rc = gnutls_pcert_import_rawpk_raw(&pcert, &spki_datum, GNUTLS_X509_FMT_DER, 0, 0); rc < 0) {
    gnutls_privkey_deinit(privkey);
    gnutls_certificate_free_credentials(cred);
    return gnutls_error(rc, "gnutls_pcert_import_rawpk_raw");
  }
  // The credentials own the certificate and the key from here on.
  if (int rc = gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, privkey); rc < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(privkey);
    gnutls_certificate_free_credentials(cred);
    return gnutls_error(rc, "gnutls_certificate_set_key");
  }
  // privkey and pcert are not released here, because freeing cred frees them.
  return Credentials(cred, key);
}

Credentials::Credentials(Credentials&& other) noexcept
    : cred_(std::exchange(other.cred_, nullptr)), public_key_(other.public_key_) {}

Credentials& Credentials::operator=(Credentials&& other) noexcept {
  if (this != &other) {
    // The old handle is freed first, so no session may still be using it. Without the self check,
    // assigning an object to itself would free its handle and then keep it.
    if (cred_) gnutls_certificate_free_credentials(cred_);
    cred_ = std::exchange(other.cred_, nullptr);
    public_key_ = other.public_key_;
  }
  return *this;
}

Credentials::~Credentials() {
  // Null after a move, when another object has the handle to free.
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

}  // namespace tls
