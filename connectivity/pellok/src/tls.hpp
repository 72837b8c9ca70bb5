// Raw-public-key TLS identity between endpoints: TLS 1.3 where both sides
// present their Ed25519 endpoint key as a bare SubjectPublicKeyInfo and the
// connecting side names the endpoint it expects in the server name
// "<base32hex of the key>.pellok.invalid".
//
// The encoding, the strict key parser, the credentials and the session set-up
// are the kit's TLS layer (kit/tls); this adds the endpoint's naming rules and
// the two verifiers, plain functions over the server name and the peer's
// SubjectPublicKeyInfo that configure_session() installs on a session.
#pragma once

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"
#include "pellok_base/key.hpp"
#include "tls/credentials.hpp"
#include "tls/gnutls_error.hpp"
#include "tls/raw_public_key.hpp"
#include "tls/session.hpp"

namespace pellok::tls {

using pellok_base::PublicKey;
using pellok_base::SecretKey;

using ::tls::kEd25519AlgorithmId;
using ::tls::kSpkiSize;
using ::tls::SpkiDer;

// 30 2a 30 05 06 03 2b 65 70 03 21 00 followed by the 32 key bytes.
[[nodiscard]] SpkiDer public_key_spki_der(const PublicKey& key);
// The key inside a 44-byte Ed25519 SubjectPublicKeyInfo, when it is exactly that
// encoding and the key is a curve point.
[[nodiscard]] diagnostics::Result<PublicKey> public_key_from_spki(std::span<const std::uint8_t> der);

// "<52 lowercase base32hex characters>.pellok.invalid"
[[nodiscard]] std::string server_name(const PublicKey& key);

// Why a peer's identity was refused.
enum class VerifyErrc {
  UnsupportedNameType = 1,     // the server name is an IP address
  NotValidForName,             // the name does not name an endpoint
  UnknownIssuer,               // intermediates, or a key that is not the named one
  PeerIncompatible,            // a TLS 1.2 handshake signature
  BadEncoding,                 // the presented certificate is not an Ed25519 SubjectPublicKeyInfo
  SmallOrderKey,               // a key no signature can verify under
  UnsupportedCertificateType,  // not a raw public key
};
const diagnostics::ErrorDomain& error_domain(VerifyErrc) noexcept;

// Used by the connecting side to check the accepting side.
struct ServerCertificateVerifier {
  // `intermediates`: how many certificates followed the end-entity one.
  [[nodiscard]] diagnostics::Result<void> verify_server_cert(std::span<const std::uint8_t> end_entity,
                                                             std::size_t intermediates,
                                                             std::string_view server_name) const;
  [[nodiscard]] std::string debug() const { return "ServerCertificateVerifier"; }
};

// Used by the accepting side. Client authentication is offered and mandatory,
// with no acceptable root subjects; which client is admitted is decided above TLS.
struct ClientCertificateVerifier {
  [[nodiscard]] static constexpr bool offer_client_auth() { return true; }
  [[nodiscard]] static constexpr bool client_auth_mandatory() { return true; }
  [[nodiscard]] diagnostics::Result<void> verify_client_cert(std::span<const std::uint8_t> end_entity,
                                                             std::size_t intermediates) const;
  [[nodiscard]] std::string debug() const { return "ClientCertificateVerifier"; }
};

// The handshake-signature check: a 32-byte key that parses, a 64-byte
// signature, and strict verification. Wrong lengths simply fail.
struct Ed25519Verifier {
  [[nodiscard]] static bool verify(std::span<const std::uint8_t> public_key,
                                   std::span<const std::uint8_t> message,
                                   std::span<const std::uint8_t> signature);
};

// The signing key handed to TLS; never prints its key.
class PellokSecretKey {
 public:
  explicit PellokSecretKey(SecretKey key) : key_(std::move(key)) {}
  [[nodiscard]] const SecretKey& key() const noexcept { return key_; }
  [[nodiscard]] SpkiDer public_key() const { return public_key_spki_der(key_.public_key()); }
  [[nodiscard]] pellok_base::Signature sign(std::span<const std::uint8_t> message) const {
    return key_.sign(message);
  }
  [[nodiscard]] std::string debug() const { return "PellokSecretKey { key: SecretKey(..) }"; }

 private:
  SecretKey key_;  // its secret bytes are wiped when it is destroyed
};

// GnuTLS certificate credentials holding the endpoint's raw public key and its
// secret key. Shared by many sessions.
class EndpointCredentials {
 public:
  static diagnostics::Result<std::shared_ptr<const EndpointCredentials>> from_secret_key(
      const SecretKey& key);
  EndpointCredentials(const EndpointCredentials&) = delete;
  EndpointCredentials& operator=(const EndpointCredentials&) = delete;

  [[nodiscard]] gnutls_certificate_credentials_t get() const noexcept { return cred_.get(); }
  [[nodiscard]] const ::tls::Credentials& raw() const noexcept { return cred_; }
  [[nodiscard]] const PublicKey& public_key() const noexcept { return public_key_; }
  // ResolveRawPublicKeyCert { key: .. }: the one certified key answered to every peer.
  [[nodiscard]] std::string debug() const;

 private:
  EndpointCredentials(::tls::Credentials cred, PublicKey key) : cred_(std::move(cred)), public_key_(key) {}
  ::tls::Credentials cred_;
  PublicKey public_key_;
};

using ::tls::kSessionInitFlags;
using ::tls::priority_string;
using ::tls::Role;

// Sets priorities and credentials on a session made with kSessionInitFlags, and
// installs the verifier of the role. A client names the endpoint it expects in
// `expected_server_name` (see server_name()); a server requires a client key.
// Does not touch the session's user pointer.
diagnostics::Result<void> configure_session(gnutls_session_t session, Role role,
                                            const EndpointCredentials& credentials,
                                            std::string_view expected_server_name = {});

// After a completed handshake: the key the peer presented.
[[nodiscard]] diagnostics::Result<PublicKey> peer_public_key(gnutls_session_t session);

// A GnuTLS failure, with its code and text.
using ::tls::GnutlsErrc;

// A crypto provider that QUIC cannot use.
enum class CryptoProviderErrc { CryptoProviderIncompatible = 1, CryptoProviderNoInitialCipherSuite };
const diagnostics::ErrorDomain& error_domain(CryptoProviderErrc) noexcept;

}  // namespace pellok::tls
