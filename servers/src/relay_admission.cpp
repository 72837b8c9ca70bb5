/*
 * Takes a client from its HTTP upgrade request to a proven public key, or turns it away. answer()
 * judges the request's headers and write_upgrade_answer() sends the outcome. On the WebSocket,
 * authenticate() first tries a proof carried in the request's headers and falls back to a
 * challenge sent over the socket. It does not tell the client that it succeeded: confirm() and
 * deny() are separate steps for the caller.
 */
#include "servers/relay_admission.hpp"

#include <span>

#include <boost/beast/core/string.hpp>

#include "crypto/random.hpp"
#include "pellok_relay/protos/frame_type.hpp"
#include "pellok_relay/protos/handshake.hpp"
#include "servers/http_status.hpp"

namespace servers {

namespace {

namespace protos = pellok_relay::protos;
namespace ws = pellok_relay::ws;
using Bytes = std::vector<std::uint8_t>;
using protos::FrameType;
using protos::frame_of;

// The bytes of `text`, as they stand.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  // Only a view: `text` must live until the write that uses it has finished, as the local strings
  // of the coroutines below do.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

runtime::Awaitable<bool> write_upgrade_answer(pellok_http::ByteStream& stream, const Request& head,
                                              const UpgradeAnswer& answer) {
  if (answer.status != 101) co_return co_await write_empty_answer(stream, answer.status);
  std::string out = "HTTP/1.1 101 " + reason_phrase(101) + "\r\n";
  out += "upgrade: websocket\r\nconnection: Upgrade\r\n";
  // The accept key is derived from the client's own key, which shows that the upgrade was
  // understood. answer() refuses a request without that header, so the empty fallback does not
  // follow a 101 from there.
  out += "sec-websocket-accept: " + ws::accept_key(head.header("sec-websocket-key").value_or("")) + "\r\n";
  if (answer.protocol) out += "sec-websocket-protocol: " + *answer.protocol + "\r\n";
  out += "\r\n";
  co_return static_cast<bool>(co_await stream.write_one(bytes_of(out)));
}

runtime::Awaitable<bool> write_empty_answer(pellok_http::ByteStream& stream, unsigned status,
                                            const std::vector<std::string>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  // Each header is a full "name: value" line without its line end, which is added here.
  for (const auto& h : headers) out += h + "\r\n";
  out += "content-length: 0\r\n\r\n";
  // The result is kept before the shutdown, so a failing shutdown does not change what the caller
  // learns about the write.
  const bool written = static_cast<bool>(co_await stream.write_one(bytes_of(out)));
  (void)co_await stream.shutdown();
  co_return written;
}

RelayAdmission::RelayAdmission(std::optional<std::string> token) : token_(std::move(token)) {}

RelayAdmission::~RelayAdmission() = default;

runtime::Awaitable<void> RelayAdmission::reading_allowed() {
  co_return;
}

UpgradeAnswer RelayAdmission::answer(const Request& head) const {
  UpgradeAnswer a;
  const auto offer = head.header("sec-websocket-protocol");
  // Checked before the token, so a request that is no proper upgrade gets 400 even if its token is
  // wrong too. The upgrade value is compared without regard to case: "WebSocket" passes.
  if (!head.header("sec-websocket-key") || !boost::beast::iequals(head.header("upgrade").value_or(""), "websocket") || !offer) {
    a.status = 400;
    return a;
  }
  // With no token set, everyone passes. A missing header is an empty optional, which compares
  // unequal to the text and so gives 401.
  if (token_ && head.header("authorization") != "Bearer " + *token_) {
    a.status = 401;
    return a;
  }
  // The offer may list several protocols, so the token is searched for within it. If it is absent,
  // the version that UpgradeAnswer starts with stands.
  if (offer->find(protos::kVersion2Token) != std::string::npos) a.version = protos::ProtocolVersion::V2;
  a.protocol = std::string(protos::token(a.version));
  return a;
}

std::unique_ptr<pellok_http::ByteStream> RelayAdmission::relay_stream(std::unique_ptr<pellok_http::ByteStream> stream) {
  return stream;
}

runtime::Awaitable<std::optional<RelayAdmission::Key>> RelayAdmission::authenticate(ws::WebSocket& socket,
                                                                                   const Request& head,
                                                                                   const pellok_http::TlsStream* tls) {
  // A proof in the header saves the round trip of a challenge. One that is missing or fails is no
  // refusal: the client can still prove its key over the socket.
  if (auto key = header_key(head, tls)) co_return key;
  co_return co_await challenge(socket);
}

runtime::Awaitable<bool> RelayAdmission::confirm(ws::WebSocket& socket) {
  (void)socket.queue(ws::Opcode::Binary, Bytes{static_cast<std::uint8_t>(FrameType::ServerConfirmsAuth)});
  co_return static_cast<bool>(co_await socket.flush());
}

std::optional<RelayAdmission::Key> RelayAdmission::header_key(const Request& head,
                                                              const pellok_http::TlsStream* tls) {
  const auto header = head.header(std::string(protos::kClientAuthHeader));
  if (!header || tls == nullptr) return std::nullopt;
  const auto auth = protos::parse_client_auth_header(*header);
  if (!auth) return std::nullopt;
  // Both ends of a TLS connection can derive these same bytes, here with the client's public key
  // as context. A proof over them is thus bound to this connection and does not fit another, and
  // without TLS there is nothing to check it against.
  const auto exported = tls->export_keying_material(protos::kClientAuthExporterLabel, auth->public_key.span(), 32);
  // The size is tested first because the span of fixed extent requires exactly 32 bytes.
  if (!exported || exported->size() != 32 ||
      !protos::verify_client_auth(*auth, std::span<const std::uint8_t, 32>(exported->data(), 32))) {
    return std::nullopt;
  }
  return auth->public_key.bytes();
}

runtime::Awaitable<std::optional<RelayAdmission::Key>> RelayAdmission::challenge(ws::WebSocket& socket) {
  // Drawn anew for each call, so an answer to an earlier challenge does not verify here.
  const auto challenge = crypto::random_array<protos::kChallengeSize>();
  (void)socket.queue(ws::Opcode::Binary, frame_of(FrameType::ServerChallenge, challenge));
  const auto flushed = co_await socket.flush();
  if (!flushed) co_return std::nullopt;
  auto answer = co_await protos::recv_frame(socket, std::array{FrameType::ClientAuth});
  if (!answer) co_return std::nullopt;
  auto checked = protos::verify_client_auth_payload(answer->second.span(), challenge);
  // Only a wrong proof gets a close, with 1008 (policy violation). A failed flush or receive above
  // returns the same empty result without one.
  if (!checked) {
    socket.queue_close(1008);
    (void)co_await socket.flush();
    co_return std::nullopt;
  }
  co_return checked->bytes();
}

runtime::Awaitable<void> RelayAdmission::deny(ws::WebSocket& socket, const std::string& reason) {
  (void)socket.queue(ws::Opcode::Binary, frame_of(FrameType::ServerDeniesAuth, protos::denial_payload(reason)));
  // Queued after the denial, so that the client gets the reason before the close.
  socket.queue_close(1008);
  (void)co_await socket.flush();
}

}  // namespace servers
