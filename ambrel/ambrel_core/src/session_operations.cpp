// The client's sessions: a stream to one of the host's ports, a media session beside it, and
// the path a session's connection takes. As the other operations, each body checks its arguments
// on the polling thread and does its network work on the engine runtime.
#include <algorithm>
#include <array>
#include <optional>

#include "admission.hpp"
#include "endpoint.hpp"
#include "forward.hpp"
#include "labels.hpp"
#include "media.hpp"
#include "operation_support.hpp"
#include "quic_link.hpp"
#include "runtime/time.hpp"
#include "runtime/until.hpp"
#include "session_request.hpp"
#include "socket_pairs.hpp"

namespace ambrel_core::operations {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

/// A media session waits this long for a direct path, asking this often.
constexpr runtime::Duration kDirectPathWait = 3s;
// Together with kDirectPathWait this gives about 60 sleeps, 3 s / 50 ms, before a media session
// gives up.
constexpr runtime::Duration kDirectPathPoll = 50ms;
/// ... and this long for the host's answer byte.
constexpr runtime::Duration kMediaAnswerWait = 10s;

// The session request of `group_secret` for `port` and `flows`, proved on `connection`.
Result<Bytes> session_request(quic::Connection connection, const Key& own_id, const Key& group_secret,
                              std::uint16_t port, std::uint8_t flows) {
  // The proof is bound to this connection's keying material, so a request cannot be kept and sent
  // on another connection.
  auto link = quic_link::peer_connection(std::move(connection));
  auto proof = admission::prove(*link, labels::kSessionProof, group_secret, own_id, {});
  if (!proof) return proof.error();
  session::SessionRequest r;
  // The proof holds the signature at bytes 0 to 63 and the group key at 64 to 95; the request
  // stores them the other way round.
  std::copy(proof->begin() + 64, proof->end(), r.group_key.begin());
  std::copy(proof->begin(), proof->begin() + 64, r.signature.begin());
  r.port = port;
  r.flows = flows;
  const auto bytes = r.encode();
  return Bytes(bytes.begin(), bytes.end());
}

// `host` is passed beside `addr` because `addr` is moved into the dial, and the session is noted
// under `host` afterwards, on success only.
awaitable<Result<pellok::EndpointConnection>> connect_session(std::shared_ptr<EngineCore> core,
                                                              pellok::EndpointAddr addr, Key host) {
  auto connected = co_await dial(core, std::move(addr), endpoint::kSessionAlpn);
  if (connected) endpoint::note_session(*core, host, *connected);
  co_return connected;
}

// `own_id` and `group_secret` are references held across suspensions, so they must outlive the
// exchange: both callers keep the core and the secret in their own frame and await the result
// there.
awaitable<Result<quic::BiStream>> send_request(pellok::EndpointConnection connection, const Key& own_id,
                                               const Key& group_secret, std::uint16_t port,
                                               std::uint8_t flows) {
  auto request = session_request(connection.inner(), own_id, group_secret, port, flows);
  if (!request) co_return AmbrelError::stream(request.error().message);
  auto opened = co_await connection.inner().open_bi();
  if (!opened) co_return AmbrelError::stream(opened.error().to_string());
  auto written = co_await opened->send.write_all(*request);
  if (!written) co_return AmbrelError::stream(written.error().to_string());
  // The sending side is left open, since the session's own bytes follow the request on this
  // stream.
  co_return std::move(*opened);
}

awaitable<Result<std::int32_t>> open_stream_on_runtime(Core core, pellok::EndpointAddr addr, Key host,
                                                       std::uint16_t port, Key group_secret) {
  auto connected = co_await connect_session(core, std::move(addr), host);
  if (!connected) co_return connected.error();
  // The dial is already done, so the limit spans the proof, the opening of the stream and the
  // write. With flows 0 no answer byte is awaited.
  auto pending = within_exchange_limit(send_request(*connected, core->public_key, group_secret, port, 0));
  auto stream = co_await std::move(pending);
  if (!stream) co_return stream.error();
  auto pair = stream_socket_pair(engine_runtime::executor());
  if (!pair) co_return pair.error();
  // The detached pump takes the stream and the engine's socket end with it, so they outlive this
  // coroutine. The application's end stays in `pair` until it is released below; from then on the
  // caller must close it.
  engine_runtime::spawn(forward::pump(quic_link::peer_stream(std::move(*stream)), std::move(pair->engine)));
  co_return static_cast<std::int32_t>(pair->application.release());
}

// Waits for the connection's selected path to be direct, for at most kDirectPathWait.
awaitable<bool> direct_path(const pellok::EndpointConnection& connection) {
  auto& clock = runtime::current_clock();
  const auto until = clock.now() + kDirectPathWait;
  // The path is checked before the clock, so a connection that is already direct needs no sleep,
  // and one that turns direct during the last sleep still counts.
  for (;;) {
    if (connection.paths() && connection.paths()->selected_path_kind() == pellok::PathKind::Direct) co_return true;
    if (clock.now() >= until) co_return false;
    co_await runtime::sleep(kDirectPathPoll, clock);
  }
}

awaitable<std::optional<std::uint8_t>> read_answer(quic::RecvStream& recv) {
  std::array<std::uint8_t, 1> byte{};
  auto read = co_await recv.read_exact(byte);
  if (!read) co_return std::nullopt;
  co_return byte[0];
}

awaitable<Result<MediaSession>> open_media_on_runtime(Core core, pellok::EndpointAddr addr, Key host,
                                                      std::uint16_t port, Key group_secret, std::uint8_t flows) {
  auto connected = co_await connect_session(core, std::move(addr), host);
  if (!connected) co_return connected.error();
  // The wait comes before the request, so without a direct path the host is sent no media request
  // on this connection.
  auto direct = co_await direct_path(*connected);
  if (!direct) co_return AmbrelError::media_unavailable();
  auto pending = within_exchange_limit(send_request(*connected, core->public_key, group_secret, port, flows));
  auto stream = co_await std::move(pending);
  if (!stream) co_return stream.error();
  auto reading = runtime::within(kMediaAnswerWait, read_answer(stream->recv));
  auto answered = co_await std::move(reading);
  // Two layers are unpacked: the outer one is empty when the wait ran out, the optional inside it
  // when the read failed. Only the byte 0x00 lets the session go on; 0x01 ends as
  // media_unavailable.
  if (!answered) co_return AmbrelError::media_unavailable();
  const auto answer = *answered;
  if (!answer || *answer != 0x00) co_return AmbrelError::media_unavailable();

  const auto executor = engine_runtime::executor();
  auto pair = stream_socket_pair(executor);
  if (!pair) co_return pair.error();
  auto datagram_pairs = media::socket_pairs(executor, flows);
  if (!datagram_pairs) co_return datagram_pairs.error();
  // No step below returns an error, so descriptors are released only once every pair exists;
  // released earlier, they would leak on an error return. Both lists grow together: with flows =
  // 2, session.flows[0] and engine_flows[0] are the two ends of the first pair.
  MediaSession session;
  std::vector<media::FlowSocket> engine_flows;
  for (auto& p : *datagram_pairs) {
    session.flows.push_back(p.application.release());
    engine_flows.push_back(std::move(p.engine));
  }
  session.stream = pair->application.release();
  engine_runtime::spawn(media::run_session(quic_link::datagram_link(connected->inner()),
                                           quic_link::peer_stream(std::move(*stream)), std::move(pair->engine),
                                           std::move(engine_flows)));
  co_return session;
}

}  // namespace

Op<MediaSession> open_media_session(Core core, Bytes host_key, std::uint16_t port, Bytes group_secret_key,
                                    std::uint8_t flows) {
  // The secret is checked before the host key here and after it in open_stream, so two bad
  // arguments give different errors.
  if (auto bad = key_check(group_secret_key)) co_return *bad;
  auto addr = endpoint::host_addr(host_key);
  if (!addr) co_return addr.error();
  // A request with 0 flows means a plain stream, so 0 is refused here along with 4 and above.
  if (flows == 0 || flows > 3) co_return AmbrelError::media_unavailable();
  if (!core->network) co_return no_endpoint();
  auto pending = on_runtime(open_media_on_runtime(std::move(core), std::move(*addr), key_of(host_key), port,
                                                           key_of(group_secret_key), flows));
  auto session = co_await std::move(pending);
  co_return session;
}

Op<std::int32_t> open_stream(Core core, Bytes host_key, std::uint16_t port, Bytes group_secret_key) {
  auto addr = endpoint::host_addr(host_key);
  if (!addr) co_return addr.error();
  if (auto bad = key_check(group_secret_key)) co_return *bad;
  if (!core->network) co_return no_endpoint();
  auto pending = on_runtime(
      open_stream_on_runtime(std::move(core), std::move(*addr), key_of(host_key), port, key_of(group_secret_key)));
  auto fd = co_await std::move(pending);
  co_return fd;
}

Result<std::optional<SessionPath>> path(EngineCore& core, const Bytes& host_key) {
  // The address serves only to refuse a bad host key; the lookup uses the key itself.
  auto addr = endpoint::host_addr(host_key);
  if (!addr) return addr.error();
  return endpoint::session_path(core, key_of(host_key));
}

}  // namespace ambrel_core::operations
