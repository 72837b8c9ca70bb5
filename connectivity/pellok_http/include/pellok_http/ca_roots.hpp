#pragma once
// Which certificate authorities clients trust towards relays and HTTPS servers, and the TLS
// client configuration built from that choice once, when an endpoint binds, and shared by every
// dial. Immutable once built; any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "diagnostics/result.hpp"
#include "tls/x509.hpp"

namespace pellok_http {

// A server-certificate check of one's own: the chain the server presented (end-entity first,
// DER) and the identity it must have; success admits the server.
using ServerCertVerifier = std::function<diagnostics::Result<void>(
    std::span<const std::span<const std::uint8_t>> chain, const tls::ServerIdentity& server)>;

// The TLS client settings: TLS 1.3 and 1.2, the server checked against a trust or by a custom
// verifier, no client certificate, no session resumption, and the ALPN protocols offered.
class TlsClientConfig {
 public:
  // With a trust; or, for a custom verifier, `credentials` without anchors and the verifier.
  TlsClientConfig(std::shared_ptr<const tls::X509Trust> trust, std::shared_ptr<const tls::X509Trust> credentials,
                  std::shared_ptr<const ServerCertVerifier> verifier, std::vector<std::string> alpn = {})
      : trust_(std::move(trust)),
        credentials_(std::move(credentials)),
        verifier_(std::move(verifier)),
        alpn_(std::move(alpn)) {}

  // The trust anchors; null with a custom verifier.
  [[nodiscard]] const std::shared_ptr<const tls::X509Trust>& trust() const noexcept { return trust_; }
  // What sessions present to GnuTLS: the trust, or empty credentials for a custom verifier.
  [[nodiscard]] const std::shared_ptr<const tls::X509Trust>& credentials() const noexcept { return credentials_; }
  // The custom verifier; null with a trust.
  [[nodiscard]] const ServerCertVerifier* verifier() const noexcept { return verifier_.get(); }
  [[nodiscard]] const std::vector<std::string>& alpn_protocols() const noexcept { return alpn_; }

 private:
  std::shared_ptr<const tls::X509Trust> trust_;
  std::shared_ptr<const tls::X509Trust> credentials_;
  std::shared_ptr<const ServerCertVerifier> verifier_;
  std::vector<std::string> alpn_;
};

// The choice of trust anchors.
struct CaRootsConfig {
  // The system's trust store (this build's public web roots) and the extra DER certificates.
  struct PublicRoots {
    std::vector<std::vector<std::uint8_t>> extra_roots;
  };
  // Only the given DER certificates.
  struct CustomRoots {
    std::vector<std::vector<std::uint8_t>> roots;
  };
  // Whatever verifier the function makes; its failure fails the build.
  struct CustomVerifier {
    std::function<diagnostics::Result<ServerCertVerifier>()> make_verifier;
  };

  std::variant<PublicRoots, CustomRoots, CustomVerifier> kind = PublicRoots{};

  static CaRootsConfig public_roots(std::vector<std::vector<std::uint8_t>> extra = {}) {
    return {PublicRoots{std::move(extra)}};
  }
  static CaRootsConfig custom_roots(std::vector<std::vector<std::uint8_t>> roots) {
    return {CustomRoots{std::move(roots)}};
  }

  // Builds the shared client configuration. Certificates that cannot be read are left out;
  // custom roots of which none is readable fail with tls::X509Errc::NoRootAnchors ("no root
  // trust anchors were provided"); a custom verifier's failure is returned unchanged.
  [[nodiscard]] diagnostics::Result<std::shared_ptr<const TlsClientConfig>> client_config() const;

  // PublicRoots { extra_roots: 1 certificates } and the like; certificates are not printed.
  [[nodiscard]] std::string debug() const;
};

}  // namespace pellok_http
