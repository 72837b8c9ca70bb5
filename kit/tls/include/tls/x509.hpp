#pragma once
// X.509 server authentication, as clients of relays and HTTPS servers use it: trust anchors
// (the system trust store plus extra roots, or only given roots), the name a server must be
// certified for (a DNS name, sent as SNI, or an IP address, never sent), and the set-up of a
// GnuTLS client session that checks the chain and the name during the handshake. The server
// side is here too, for servers that present a certificate chain (test fixtures). Transport-free:
// the caller drives the session over TCP or QUIC. A trust or credentials object is immutable
// once made and may serve sessions on any thread; calls on one session belong to one thread.

#include <gnutls/gnutls.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"

namespace tls {

enum class X509Errc {
  NoRootAnchors = 1,  // a trust made only of given roots, none of which could be read
};
const diagnostics::ErrorDomain& error_domain(X509Errc) noexcept;

// Trust anchors for checking a server's certificate chain.
class X509Trust {
 public:
  // The system's trust store, then each of `extra` (DER) that can be read as a certificate;
  // unreadable ones are skipped without error. Fails with a GnutlsErrc only when GnuTLS cannot
  // allocate. Calls with the same `extra` share one trust while any holder keeps it (the
  // system store is read again only once every holder has let go). Thread-safe.
  static diagnostics::Result<std::shared_ptr<const X509Trust>> system_and(
      std::span<const std::vector<std::uint8_t>> extra);
  // Only the readable certificates of `roots` (DER). None readable: X509Errc::NoRootAnchors,
  // whose text is "no root trust anchors were provided".
  static diagnostics::Result<std::shared_ptr<const X509Trust>> only(
      std::span<const std::vector<std::uint8_t>> roots);
  // No anchors at all, for sessions whose certificate check is the caller's own.
  static diagnostics::Result<std::shared_ptr<const X509Trust>> none();

  ~X509Trust();
  X509Trust(const X509Trust&) = delete;
  X509Trust& operator=(const X509Trust&) = delete;

  [[nodiscard]] gnutls_certificate_credentials_t credentials() const noexcept { return cred_; }
  // How many anchors the trust holds.
  [[nodiscard]] std::size_t anchors() const noexcept { return anchors_; }

 private:
  X509Trust(gnutls_certificate_credentials_t cred, std::size_t anchors) : cred_(cred), anchors_(anchors) {}
  gnutls_certificate_credentials_t cred_;
  std::size_t anchors_;
};

// The identity a server's certificate must name.
struct ServerIdentity {
  std::string name;  // a DNS name in lower case without a final dot, or an IP address's text
  bool is_ip = false;

  // A host as a URL writes it: a DNS name (letters, digits, '-', '_' in dot-separated labels of
  // 1 to 63 bytes, 253 bytes at most, one final dot allowed), a dotted IPv4 address, or an IPv6
  // address without brackets. Anything else (a bracketed IPv6 host among them) is none.
  static std::optional<ServerIdentity> parse(std::string_view host);
};

// TLS 1.3 and TLS 1.2 with GnuTLS's default suites, groups and signature algorithms.
[[nodiscard]] const char* x509_client_priority_string() noexcept;

// Who checks the server's certificate.
enum class X509Check {
  ChainAndName,  // GnuTLS, against the trust's anchors and the server identity
  Caller,        // a verify function the caller installs on the session
};

// Sets up a client session (made without GNUTLS_ENABLE_RAWPK): the priorities above, the trust's
// credentials, the server name as SNI for a DNS name (no SNI for an IP address) and, with
// X509Check::ChainAndName, GnuTLS's check of the chain against the trust and of the end
// certificate against the name or IP, run during the handshake (which then fails with
// GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR). Fails with a GnutlsErrc.
diagnostics::Result<void> configure_x509_client(gnutls_session_t session, const X509Trust& trust,
                                                const ServerIdentity& server,
                                                X509Check check = X509Check::ChainAndName);

// The certificates the server presented, end-entity first (DER, owned by the session).
[[nodiscard]] std::vector<std::span<const std::uint8_t>> peer_x509_chain(gnutls_session_t session);

// A certificate chain and its private key, presented by a server.
class X509ServerCredentials {
 public:
  // `chain_pem`: the end-entity certificate, then its intermediates; `key_pem`: its private key.
  static diagnostics::Result<std::shared_ptr<const X509ServerCredentials>> from_pem(std::string_view chain_pem,
                                                                                    std::string_view key_pem);
  ~X509ServerCredentials();
  X509ServerCredentials(const X509ServerCredentials&) = delete;
  X509ServerCredentials& operator=(const X509ServerCredentials&) = delete;

  [[nodiscard]] gnutls_certificate_credentials_t credentials() const noexcept { return cred_; }

 private:
  explicit X509ServerCredentials(gnutls_certificate_credentials_t cred) : cred_(cred) {}
  gnutls_certificate_credentials_t cred_;
};

// Sets up a server session with `priority` (default: TLS 1.3 and 1.2) and the credentials; no
// client certificate is asked for. Fails with a GnutlsErrc.
diagnostics::Result<void> configure_x509_server(gnutls_session_t session, const X509ServerCredentials& credentials,
                                                const char* priority = nullptr);

}  // namespace tls
