/*
 * Turns a relay URL into an open, authenticated relay connection. connect() derives the WebSocket
 * URL, dials it, wraps the stream in TLS for wss, sends the HTTP upgrade and checks the answer,
 * then runs the relay handshake on the resulting WebSocket. One stream is handed along from step
 * to step, and the first failing step ends the attempt with a ConnectErrc, carrying the lower
 * layer's error as its source where there is one. The helpers before it check URL and header text,
 * and debug() describes the settings without the token or the secret key.
 */
#include "pellok_relay/client.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "pellok_http/http_exchange.hpp"
#include "pellok_http/tls_stream.hpp"
#include "pellok_http/url.hpp"
#include "pellok_relay/protos/handshake.hpp"

namespace pellok_relay {

namespace {

// Bounds the head of the upgrade answer (16384 bytes), so a server cannot make the client buffer
// headers without end.
constexpr std::size_t kUpgradeHeadLimit = 16 * 1024;

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Folds only A-Z, so the result does not depend on the locale; bytes above 127 must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether a comma-separated header value holds `token`, in any letter case.
bool has_token(std::string_view value, std::string_view token) {
  // "keep-alive, Upgrade" gives "keep-alive" first; removing 11 characters leaves " Upgrade",
  // which is trimmed and then matches "upgrade".
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equals_ignoring_case(item, token)) return true;
    // The last item has no comma after it. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Accepts tab and the printable ASCII range 32-126; empty text passes.
bool visible_text(std::string_view value) {
  for (char c : value) {
    // Plain char may be signed; the cast keeps bytes above 127 from comparing as negative numbers.
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 32 && u <= 126))) return false;
  }
  return true;
}

// Nests two errors: the outer one tells callers which step of connecting failed, the inner one
// says which rule of the upgrade was broken.
diagnostics::Error upgrade_error(std::string detail) {
  return diagnostics::Error(ConnectErrc::Websocket)
      .with_source(diagnostics::Error(ws::WebSocketErrc::Upgrade).with_detail(std::move(detail)));
}

}  // namespace

const diagnostics::ErrorDomain& error_domain(ConnectErrc) noexcept {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const diagnostics::ErrorDomain domain{
      "ConnectError",
      {{ConnectErrc::InvalidWebsocketUrl, "InvalidWebsocketUrl", "Invalid URL for websocket"},
       {ConnectErrc::InvalidRelayUrl, "InvalidRelayUrl", "Invalid relay URL"},
       {ConnectErrc::Websocket, "Websocket", ""},
       {ConnectErrc::BadVersionHeader, "BadVersionHeader", "Server replied with invalid pellok-relay version header"},
       {ConnectErrc::InvalidAuthToken, "InvalidAuthToken",
        "Authorization token set to a string that is not a valid HTTP header value"},
       {ConnectErrc::Handshake, "Handshake", ""},
       {ConnectErrc::Dial, "Dial", ""},
       {ConnectErrc::UnexpectedUpgradeStatus, "UnexpectedUpgradeStatus", "Unexpected status during upgrade"},
       {ConnectErrc::InvalidTlsServername, "InvalidTlsServername", "Invalid TLS servername"},
       {ConnectErrc::NoLocalAddr, "NoLocalAddr", "No local address available"},
       {ConnectErrc::Tls, "Tls", "tls connection failed"},
       {ConnectErrc::MissingCryptoProvider, "MissingCryptoProvider",
        "No cryptographic provider for TLS is configured"}}};
  return domain;
}

std::string RelayClient::debug() const {
  std::string out = "RelayClient { url: " + url.debug() + ", tls_config: ";
  out += tls_config ? "Some(..)" : "None";
  out += ", proxy_url: ";
  out += proxy_url ? "Some(\"" + pellok_http::url_without_password(*proxy_url) + "\")" : std::string("None");
  out += ", auth_token: ";
  out += auth_token ? "Some(<redacted>)" : "None";
  out += ", secret_key: SecretKey(..), key_cache: KeyCache { capacity: " + std::to_string(key_cache.capacity()) + " } }";
  return out;
}

// Only scheme, port and path change; a query stays and reaches the request target in connect().
// None when the text does not parse or the scheme is not accepted.
std::optional<std::string> websocket_url(const RelayUrl& relay) {
  auto parsed = boost::urls::parse_uri(relay.str());
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  const std::string scheme(url.scheme());
  if (!special_scheme(scheme)) return std::nullopt;
  if (scheme == "file" && url.encoded_host().empty()) return std::nullopt;
  // Only http and ws stay unencrypted; every other accepted scheme, ftp and file included, becomes
  // wss.
  const std::string target = (scheme == "http" || scheme == "ws") ? "ws" : "wss";
  url.set_scheme(target);
  if (url.has_port()) {
    const auto port = url.port_number();
    // The port is compared with the new scheme's default: https with 443 loses it, while http with
    // 443 becomes ws and keeps it.
    if ((target == "ws" && port == 80) || (target == "wss" && port == 443)) url.remove_port();
  }
  url.set_path("/relay");
  return std::string(url.buffer());
}

// Looser than visible_text(): bytes from 128 up pass too. Control characters other than tab fail,
// since a line break in the token would end the header line early.
bool valid_header_token(std::string_view token) noexcept {
  for (char c : token) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 32 && u != '\t') || u == 127) return false;
  }
  return true;
}

// A coroutine that holds `settings` by reference: the caller must keep the object alive until the
// result is there.
runtime::Awaitable<diagnostics::Result<ConnectedRelay>> connect(const RelayClient& settings) {
  const std::string relay_text = pellok_http::url_without_password(settings.url.str());
  const auto dial_text = websocket_url(settings.url);
  if (!dial_text) {
    co_return diagnostics::Error(ConnectErrc::InvalidWebsocketUrl, "Invalid URL for websocket: " + relay_text)
        .with_field("url", relay_text);
  }
  const std::string shown_dial = pellok_http::url_without_password(*dial_text);
  // A view into dial_text, which therefore has to stay unchanged for as long as dial_url is used.
  // Parsing again cannot fail, as the text came out of a URL object.
  const boost::urls::url_view dial_url = *boost::urls::parse_uri(*dial_text);
  // Needed for ws as well, because dial_stream() gets the configuration whatever the scheme.
  if (!settings.tls_config) co_return diagnostics::Error(ConnectErrc::MissingCryptoProvider);
  const bool prefer_ipv6 = settings.address_family_selector ? settings.address_family_selector() : false;

  auto dialed = co_await dial_stream(dial_url, settings.proxy_url, *settings.tls_config, settings.dialer, prefer_ipv6);
  if (!dialed) co_return diagnostics::Error(ConnectErrc::Dial).with_source(std::move(dialed).error());
  std::unique_ptr<ByteStream> stream = std::move(*dialed);
  if (!stream->local_endpoint()) co_return diagnostics::Error(ConnectErrc::NoLocalAddr);

  // Non-owning; `stream` owns the object once TLS is up. It stays null for ws, which makes
  // key_material_auth() return none.
  pellok_http::TlsStream* tls = nullptr;
  if (dial_url.scheme() == "wss") {
    const auto server = tls::ServerIdentity::parse(pellok_http::url_host_text(dial_url));
    if (!server) co_return diagnostics::Error(ConnectErrc::InvalidTlsServername);
    auto secured = co_await pellok_http::TlsStream::connect(std::move(stream), *settings.tls_config, *server);
    if (!secured) co_return diagnostics::Error(ConnectErrc::Tls).with_source(std::move(secured).error());
    tls = secured->get();
    stream = std::move(*secured);
  }
  // Asked of the final stream, and before that stream moves into the WebSocket, because the
  // address is part of the result.
  const auto local_addr = stream->local_endpoint();
  if (!local_addr) co_return diagnostics::Error(ConnectErrc::NoLocalAddr);

  // The upgrade request.
  std::string target(dial_url.encoded_path());
  if (dial_url.has_query()) {
    target += '?';
    target += dial_url.encoded_query();
  }
  // A space or tab would split the request line; visible_text() lets both through, hence the
  // second test.
  if (!visible_text(target) || target.find_first_of(" \t") != std::string::npos) {
    co_return diagnostics::Error(ConnectErrc::InvalidRelayUrl, "Invalid relay URL: " + shown_dial)
        .with_field("url", shown_dial);
  }
  pellok_http::Request request;
  request.method(pellok_http::http::verb::get);
  request.target(target);
  request.version(11);
  std::string host = pellok_http::url_host_text(dial_url);
  // websocket_url() has already dropped a default port, so Host names a port only when it differs
  // from 80 for ws or 443 for wss.
  if (dial_url.has_port()) {
    host += ':';
    host += dial_url.port();
  }
  const std::string key = ws::new_key();
  request.set("Host", host);
  request.set("Upgrade", "websocket");
  request.set("Connection", "Upgrade");
  request.set("Sec-WebSocket-Key", key);
  request.set("Sec-WebSocket-Version", "13");
  request.set("sec-websocket-protocol", protos::offered_versions());
  if (settings.auth_token) {
    if (!valid_header_token(*settings.auth_token)) co_return diagnostics::Error(ConnectErrc::InvalidAuthToken);
    request.set("authorization", "Bearer " + *settings.auth_token);
  }
  // Optional: without this header the client can still prove its key by answering the server's
  // challenge in client_handshake().
  if (auto auth = protos::key_material_auth(*settings.secret_key, tls)) {
    request.set(protos::kClientAuthHeader, protos::client_auth_header(*auth));
  }

  pellok_http::HttpLimits limits;
  limits.head_limit = kUpgradeHeadLimit;
  auto answer = co_await pellok_http::exchange(*stream, request, limits, pellok_http::ResponseKind::Tunnel);
  if (!answer) co_return diagnostics::Error(ConnectErrc::Websocket).with_source(std::move(answer).error());
  const auto& response = answer->response;
  const unsigned status = response.result_int();
  if (status != 101) {
    co_return diagnostics::Error(ConnectErrc::UnexpectedUpgradeStatus,
                                 "Unexpected status during upgrade: " + pellok_http::status_text(status))
        .with_field("code", pellok_http::status_text(status));
  }
  if (!equals_ignoring_case(response["Upgrade"], "websocket")) co_return upgrade_error("no \"Upgrade: websocket\"");
  if (!has_token(response["Connection"], "upgrade")) co_return upgrade_error("no \"Connection: Upgrade\"");
  // The expected value is computed from this request's random key, so an answer not made for this
  // request fails. It is base64, so letter case counts.
  if (response["Sec-WebSocket-Accept"] != ws::accept_key(key)) co_return upgrade_error("wrong Sec-WebSocket-Accept");

  std::optional<std::string> server_version;
  const auto protocol = response.find("sec-websocket-protocol");
  // A missing header and one with unprintable bytes both leave server_version empty and end in
  // BadVersionHeader. So does a server that echoes the whole offer, as parse_version() takes
  // exactly one token.
  if (protocol != response.end() && visible_text(protocol->value())) server_version = std::string(protocol->value());
  const auto version = server_version ? protos::parse_version(*server_version) : std::nullopt;
  if (!version) {
    const std::string shown = server_version.value_or("<empty>");
    co_return diagnostics::Error(ConnectErrc::BadVersionHeader,
                                 "Server replied with invalid pellok-relay version header: " + shown)
        .with_field("server_version", server_version ? "Some(\"" + *server_version + "\")" : std::string("None"));
  }

  // The leftover bytes may already hold the server's first frames; dropping them would lose the
  // start of the handshake.
  auto socket = std::make_unique<ws::WebSocket>(std::move(stream), std::move(answer->leftover), ws::Role::Client);
  if (auto shook = co_await protos::client_handshake(*socket, *settings.secret_key); !shook) {
    socket->stream().close();
    co_return diagnostics::Error(ConnectErrc::Handshake).with_source(std::move(shook).error());
  }
  // The chosen version and the key cache go along because decoding received frames depends on
  // both.
  co_return ConnectedRelay{std::make_unique<RelayClientConn>(std::move(socket), settings.key_cache, *version),
                           *local_addr};
}

}  // namespace pellok_relay
