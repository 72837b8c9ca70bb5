#pragma once
// Web-PKI authentication in QUIC, for connections to servers that present X.509 certificates
// (relays' address discovery) rather than raw keys. The trust anchors and the server's
// credentials are the kit's TLS layer's (tls/x509.hpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "tls/x509.hpp"

namespace quic {

// How a client checks the server's chain.
struct X509ServerCheck {
  // The anchors the chain must lead to; GnuTLS checks the chain and that the end certificate
  // names the server (DNS name or IP address) during the handshake.
  std::shared_ptr<const tls::X509Trust> trust;
  // A check of one's own instead: the chain as presented (end-entity first, DER) and the
  // server name; true admits the server. Runs on the endpoint's executor, during the handshake.
  std::function<bool(std::span<const std::span<const std::uint8_t>> chain, std::string_view server_name)> verify;
};

}  // namespace quic
