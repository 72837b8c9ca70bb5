#pragma once
// GnuTLS certificate credentials that present an Ed25519 identity as a raw public key. One
// Credentials serves any number of sessions, which must end before it does. Not copyable;
// movable. Thread-safe once made (GnuTLS only reads it).

#include <gnutls/gnutls.h>

#include "crypto/ed25519.hpp"
#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"

namespace tls {

class Credentials {
 public:
  // Loads the identity whose 32-byte secret key (seed) is given; its public key is derived
  // from it. Fails with a GnutlsErrc (see gnutls_error.hpp) when GnuTLS refuses the key. The
  // seed is not kept here: GnuTLS holds its own copy, freed with the credentials.
  static diagnostics::Result<Credentials> from_seed(const crypto::Ed25519Seed& seed);

  Credentials(Credentials&& other) noexcept;
  Credentials& operator=(Credentials&& other) noexcept;
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  [[nodiscard]] gnutls_certificate_credentials_t get() const noexcept { return cred_; }
  [[nodiscard]] const crypto::Ed25519PublicKey& public_key() const noexcept { return public_key_; }

 private:
  Credentials(gnutls_certificate_credentials_t cred, const crypto::Ed25519PublicKey& key) noexcept
      : cred_(cred), public_key_(key) {}
  gnutls_certificate_credentials_t cred_ = nullptr;
  crypto::Ed25519PublicKey public_key_{};
};

}  // namespace tls
