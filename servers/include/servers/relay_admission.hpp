#pragma once
// How the relay lets a connection in: the answer to its upgrade request and the client's
// authentication.
//
// The upgrade: GET "/relay" with a WebSocket upgrade offering the relay protocol becomes a relay
// connection (v2 when offered), answered 101; a request without a WebSocket key, an upgrade to
// "websocket" or an offered protocol is 400; with a token, "authorization: Bearer TOKEN" is
// required (401 otherwise).
//
// Authentication: over TLS, a valid "x-pellok-relay-client-auth-v1" header (checked against this
// side's export of the connection's keying material) authenticates at once; otherwise the client
// is challenged and its signed answer checked. The confirmation goes out (confirm()) once the relay
// has taken the connection in, so that a client that learns it is in can be sent to at once.
//
// The relay server uses this as it is. Its stages are virtual so that a relay made for tests can
// vary them (answer otherwise, hold a connection, deny a key); the program overrides none.
//
// One thread: the io_context of the connections. A connection's stages run one after another.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellok_http/byte_stream.hpp"
#include "pellok_http/tls_stream.hpp"
#include "pellok_relay/protos/relay.hpp"
#include "pellok_relay/websocket.hpp"
#include "runtime/task.hpp"
#include "servers/http_reader.hpp"

namespace servers {

// What the relay answers to an upgrade request.
struct UpgradeAnswer {
  unsigned status = 101;  // 101 switches to the relay protocol; anything else refuses
  pellok_relay::protos::ProtocolVersion version = pellok_relay::protos::ProtocolVersion::V1;
  // The "sec-websocket-protocol" value of a 101 answer; none leaves the header out.
  std::optional<std::string> protocol;
};

// Writes the answer's head: for 101, the WebSocket accept of the request's key and the protocol;
// for any other status, an empty body, and the sending side is ended. False when the stream failed.
runtime::Awaitable<bool> write_upgrade_answer(pellok_http::ByteStream& stream, const Request& head,
                                              const UpgradeAnswer& answer);
// Writes an answer of `status` with `headers` (each "name: value") and an empty body, then ends
// the sending side. False when the stream failed.
runtime::Awaitable<bool> write_empty_answer(pellok_http::ByteStream& stream, unsigned status,
                                            const std::vector<std::string>& headers = {});

class RelayAdmission {
 public:
  using Key = std::array<std::uint8_t, 32>;

  // `token`: the bearer token clients must present, if any.
  explicit RelayAdmission(std::optional<std::string> token);
  virtual ~RelayAdmission();
  RelayAdmission(const RelayAdmission&) = delete;
  RelayAdmission& operator=(const RelayAdmission&) = delete;

  // Completes when a newly accepted connection may be read (at once).
  virtual runtime::Awaitable<void> reading_allowed();
  // The answer to a request for "/relay" (see above).
  [[nodiscard]] virtual UpgradeAnswer answer(const Request& head) const;
  // The stream the relay connection's WebSocket runs over, made from the connection's own
  // (which it is).
  virtual std::unique_ptr<pellok_http::ByteStream> relay_stream(std::unique_ptr<pellok_http::ByteStream> stream);
  // The client's key once it has proved it (the header, else the challenge); none when it has not,
  // after telling it so where the protocol does. `tls`: the connection's TLS, or null over plain
  // HTTP. As long as the client takes to answer: the caller bounds it.
  virtual runtime::Awaitable<std::optional<Key>> authenticate(pellok_relay::ws::WebSocket& socket,
                                                              const Request& head,
                                                              const pellok_http::TlsStream* tls);
  // Tells an authenticated client that it is in; false when the connection failed.
  virtual runtime::Awaitable<bool> confirm(pellok_relay::ws::WebSocket& socket);

 protected:
  // The key a valid authentication header proves, over TLS only.
  [[nodiscard]] static std::optional<Key> header_key(const Request& head, const pellok_http::TlsStream* tls);
  // Challenges the client and checks its answer; a wrong answer is closed with 1008.
  static runtime::Awaitable<std::optional<Key>> challenge(pellok_relay::ws::WebSocket& socket);
  // Denies authentication with `reason` and closes with 1008.
  static runtime::Awaitable<void> deny(pellok_relay::ws::WebSocket& socket, const std::string& reason);

 private:
  std::optional<std::string> token_;
};

}  // namespace servers
