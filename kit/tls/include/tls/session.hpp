#pragma once
// Setting up a GnuTLS session for raw-public-key TLS 1.3 between endpoints, and reading what
// the peer presented. The transport (QUIC or TCP) and the decision which peer to admit stay
// with the caller, which installs its own verify function. Calls on one session belong to the
// thread that drives it.

#include <gnutls/gnutls.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"
#include "tls/credentials.hpp"

namespace tls {

// Flags to add to gnutls_init() for sessions that use raw public keys.
inline constexpr unsigned kSessionInitFlags = GNUTLS_ENABLE_RAWPK;

// TLS 1.3 only, with the cipher suites QUIC can protect packets with, raw public keys both ways,
// Ed25519 handshake signatures only, and no middlebox-compatibility records (QUIC forbids them).
[[nodiscard]] const char* priority_string() noexcept;

enum class Role { Client, Server };

// Sets the priorities and the credentials on a session made with kSessionInitFlags. A server
// requires the client's key; a client names `server_name` in its hello when it is not empty.
// Fails with a GnutlsErrc. Touches neither the session's user pointer nor its verify function.
diagnostics::Result<void> configure_session(gnutls_session_t session, Role role,
                                            const Credentials& credentials,
                                            std::string_view server_name = {});

// What the peer presented: its end-entity certificate and how many certificates followed it.
// The bytes belong to the session.
struct PeerCertificate {
  std::span<const std::uint8_t> end_entity;
  std::size_t intermediates = 0;
};

// Why the peer's certificate cannot be read as a raw public key.
enum class PeerCertificateErrc {
  NotTls13 = 1,     // the handshake is not TLS 1.3
  NotRawPublicKey,  // an X.509 certificate, not a raw public key
  NoCertificate,    // the peer presented nothing
};
const diagnostics::ErrorDomain& error_domain(PeerCertificateErrc) noexcept;

// During the handshake's verify step or after it.
[[nodiscard]] diagnostics::Result<PeerCertificate, PeerCertificateErrc> peer_certificate(
    gnutls_session_t session);

}  // namespace tls
