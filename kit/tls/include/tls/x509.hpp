#pragma once
// X.509 server authentication, as clients of relays and HTTPS servers use it: trust anchors
// (the system trust store plus extra roots, or only given roots), the name a server must be
// certified for (a DNS name, sent as SNI, or an IP address, never sent), and the set-up of a
// GnuTLS client session and the check of the chain and the name during its handshake. The server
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
#include <utility>
#include <vector>

#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"

namespace tls {

enum class X509Errc {
  NoRootAnchors = 1,  // a trust made only of given roots, none of which could be read
};
const diagnostics::ErrorDomain& error_domain(X509Errc) noexcept;

struct ServerIdentity;

// Trust anchors for checking a server's certificate chain. The anchors are kept as their bytes,
// by name: a check parses only those the presented chain can lead to (the system store, parsed
// whole, takes some 3 MB; its bytes some 200 KB).
class X509Trust {
 public:
  // The system's trust store, then each of `extra` (DER) that can be read as a certificate;
  // unreadable ones are skipped without error. The store is parsed once, here. Fails with a
  // GnutlsErrc only when GnuTLS cannot allocate. Calls with the same `extra` share one trust
  // while any holder keeps it (the system store is read again only once every holder has let
  // go). Thread-safe.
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

  // What client sessions present to GnuTLS: no client certificate and no anchors (the check,
  // verify_x509_server, brings the anchors it needs).
  [[nodiscard]] gnutls_certificate_credentials_t credentials() const noexcept { return cred_; }
  // How many anchors the trust holds.
  [[nodiscard]] std::size_t anchors() const noexcept { return anchors_.size(); }

 private:
  struct Anchor {
    std::vector<std::uint8_t> der;
    std::vector<std::uint8_t> subject;  // the names as the certificate encodes them
    std::vector<std::uint8_t> issuer;
  };
  friend diagnostics::Result<unsigned> verify_x509_server(gnutls_session_t, const X509Trust&,
                                                          const ServerIdentity&);

  X509Trust(gnutls_certificate_credentials_t cred, std::vector<Anchor> anchors)
      : cred_(cred), anchors_(std::move(anchors)) {}
  static bool add_anchor(std::vector<Anchor>& to, gnutls_x509_crt_t crt);
  static std::vector<Anchor> readable(std::span<const std::vector<std::uint8_t>> ders);
  static diagnostics::Result<std::shared_ptr<const X509Trust>> make(std::vector<Anchor> anchors);
  // Credentials holding the anchors whose subject is one of `names`, and, in turn, those whose
  // subject is such an anchor's issuer. GnuTLS looks anchors up by these names only.
  diagnostics::Result<gnutls_certificate_credentials_t> credentials_for(
      std::vector<std::vector<std::uint8_t>> names) const;

  gnutls_certificate_credentials_t cred_;
  std::vector<Anchor> anchors_;  // in the order they were read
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

// Sets up a client session (made without GNUTLS_ENABLE_RAWPK): the priorities above, the trust's
// credentials and the server name as SNI for a DNS name (no SNI for an IP address). The server's
// chain is checked by the session's verify function (gnutls_session_set_verify_function), which
// the caller installs: verify_x509_server, or a check of its own. Fails with a GnutlsErrc.
diagnostics::Result<void> configure_x509_client(gnutls_session_t session, const X509Trust& trust,
                                                const ServerIdentity& server);

// Checks the chain the server of `session` presented against `trust`, and its end certificate
// against `server` (a DNS name, or an address matched against the certificate's IP addresses):
// GnuTLS's own check of the peer (the chain, its validity, stapled OCSP answers, the name), given
// the anchors of `trust` that the chain can lead to. For the session's verify function, during
// the handshake. Returns GnuTLS's verification status, 0 when the server is admitted (the other
// values are gnutls_certificate_status_t flags), or a GnutlsErrc when the check cannot run.
diagnostics::Result<unsigned> verify_x509_server(gnutls_session_t session, const X509Trust& trust,
                                                 const ServerIdentity& server);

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
