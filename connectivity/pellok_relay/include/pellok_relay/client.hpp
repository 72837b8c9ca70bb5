#pragma once
// One dial of a relay server: the WebSocket URL on "/relay", the byte stream (directly or
// through a proxy), TLS for "wss", the upgrade with the version offer and the authentication
// headers, the check of the server's answer and version, and the relay handshake. Nothing is
// kept from one dial to the next but the key cache, the resolver and the settings: every dial
// makes a full TLS handshake, a new WebSocket key and new authentication values. The dial sets
// no overall time limit (the active relay gives it 10 s); dropping it closes what it opened.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "diagnostics/result.hpp"
#include "pellok_base/key.hpp"
#include "pellok_base/endpoint_addr.hpp"
#include "pellok_relay/client_conn.hpp"
#include "pellok_relay/client_streams.hpp"

namespace pellok_relay {

using pellok_base::RelayUrl;
using pellok_base::SecretKey;

enum class ConnectErrc {
  InvalidWebsocketUrl = 1,  // "Invalid URL for websocket: <url>"
  InvalidRelayUrl,          // "Invalid relay URL: <url>"
  Websocket,                // "ConnectError::Websocket"; caused by the WebSocket or HTTP error
  BadVersionHeader,         // "Server replied with invalid pellok-relay version header: <value or <empty>>"
  InvalidAuthToken,         // "Authorization token set to a string that is not a valid HTTP header value"
  Handshake,                // "ConnectError::Handshake"; caused by the HandshakeErrc
  Dial,                     // "ConnectError::Dial"; caused by the DialErrc
  UnexpectedUpgradeStatus,  // "Unexpected status during upgrade: <status>"; field code
  InvalidTlsServername,     // "Invalid TLS servername"
  NoLocalAddr,              // "No local address available"
  Tls,                      // "tls connection failed"; caused by the stream error
  MissingCryptoProvider,    // no TLS client configuration
};
const diagnostics::ErrorDomain& error_domain(ConnectErrc) noexcept;

// An established relay connection and the local address of the TCP connection under it (with
// a proxy: of the connection to the proxy).
struct ConnectedRelay {
  std::unique_ptr<RelayClientConn> conn;
  pellok_http::Endpoint local_addr;
};

// The settings of relay dials. Its debug form hides the token, the key and the proxy's password.
struct RelayClient {
  RelayUrl url;
  std::shared_ptr<const pellok_http::TlsClientConfig> tls_config;  // none: MissingCryptoProvider
  std::optional<std::string> proxy_url;
  std::optional<std::string> auth_token;  // sent as "authorization: Bearer <token>"
  StreamDialer dialer;
  // Asked once per dial whether IPv6 addresses go first; IPv4 does when absent.
  std::function<bool()> address_family_selector;
  std::shared_ptr<const SecretKey> secret_key;
  KeyCache key_cache{128};

  // RelayClient { url: .., auth_token: Some(<redacted>), secret_key: SecretKey(..), .. }
  [[nodiscard]] std::string debug() const;
};

// The URL a relay is dialled on: path "/relay" (query and fragment kept), scheme "ws" for
// "http" and "ws", "wss" otherwise, as the WHATWG scheme setter allows (none when it refuses).
[[nodiscard]] std::optional<std::string> websocket_url(const RelayUrl& relay);

// Whether `token` can follow "Bearer " in a header value (no control byte but tab, no DEL).
[[nodiscard]] bool valid_header_token(std::string_view token) noexcept;

// One dial attempt (see the top of this file).
runtime::Awaitable<diagnostics::Result<ConnectedRelay>> connect(const RelayClient& settings);

}  // namespace pellok_relay
