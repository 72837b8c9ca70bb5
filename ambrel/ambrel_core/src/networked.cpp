// The engine's operations over its peer endpoint. Each body checks its
// arguments in the order its operation gives, on the polling thread, and
// then does its network work as a task on the engine runtime, where the
// endpoint and its connections live.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ambrel_core/admission.hpp"
#include "ambrel_core/control.hpp"
#include "ambrel_core/discovery.hpp"
#include "ambrel_core/endpoint.hpp"
#include "ambrel_core/forward.hpp"
#include "ambrel_core/host_clock.hpp"
#include "ambrel_core/host_connection.hpp"
#include "ambrel_core/invites.hpp"
#include "ambrel_core/labels.hpp"
#include "ambrel_core/media.hpp"
#include "ambrel_core/names.hpp"
#include "ambrel_core/notes.hpp"
#include "ambrel_core/operations.hpp"
#include "ambrel_core/presence_records.hpp"
#include "ambrel_core/quic_link.hpp"
#include "ambrel_core/runtime.hpp"
#include "ambrel_core/session_request.hpp"
#include "ambrel_core/socket_pairs.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace ambrel_core::operations {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

/// A dial (handshake included) may take this long: then Connect "timed out".
constexpr runtime::Duration kDialLimit = 30s;
/// The rest of one control exchange: then Stream "timed out".
constexpr runtime::Duration kExchangeLimit = 15s;
/// A media session waits this long for a direct path, asking this often.
constexpr runtime::Duration kDirectPathWait = 3s;
// With the 3 s wait above, this gives about sixty looks at the path before media is given up.
constexpr runtime::Duration kDirectPathPoll = 50ms;
/// ... and this long for the host's answer byte.
constexpr runtime::Duration kMediaAnswerWait = 10s;
/// create_invite looks for the invite's note this many times, this far apart.
constexpr int kNoteLookups = 10;
// Ten misses add 5 s of pauses to the time the lookups themselves take.
constexpr runtime::Duration kNoteLookupPause = 500ms;

// Runs `op` as a task on the engine runtime and waits for its result.
template <class T>
awaitable<T> on_runtime(awaitable<T> op) {
  // Nothing starts until the returned awaitable is awaited. Then op runs on the runtime's executor
  // while the caller is suspended, and an exception leaving op is rethrown at the caller's
  // co_await.
  return boost::asio::co_spawn(engine_runtime::executor(), std::move(op), boost::asio::use_awaitable);
}

// Yields the error to return, so an empty optional means the length is right.
std::optional<AmbrelError> key_check(const Bytes& b) {
  if (b.size() != 32) return AmbrelError::invalid_key();
  return std::nullopt;
}

// Copies all of b into a key of fixed size without comparing lengths, so each caller first puts b
// through key_check or endpoint::host_addr. A new caller has to do the same.
Key key_of(const Bytes& b) {
  Key k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// The count comes from the key, not the seed: it takes as many leading seed bytes as a Key holds.
Key key_of(const crypto::Ed25519Seed& seed) {
  Key k{};
  std::copy(seed.data(), seed.data() + k.size(), k.begin());
  return k;
}

// An engine object made without an endpoint fails where it would dial, at once.
AmbrelError no_endpoint() {
  // The operations return this after their argument checks, so a malformed key or code is reported
  // first even on an object without an endpoint.
  return AmbrelError::connect("this engine object has no peer endpoint");
}

std::optional<std::string> decoded_code(const std::string& code) {
  return invites::decode_code(code);
}

// Dials `addr` with `alpn` through the core's endpoint, for at most kDialLimit.
awaitable<Result<pellok::Connection>> dial(std::shared_ptr<EngineCore> core, pellok::EndpointAddr addr,
                                           std::string_view alpn) {
  if (!core->network) co_return no_endpoint();
  auto connecting = core->network->endpoint.connect(std::move(addr), std::string(alpn));
  // The connect is index 0 and the timer index 1. Index 1 therefore means that 30 s passed without
  // a result, while a connect that failed in time comes back at index 0 and keeps its own report
  // as the message.
  auto pending = runtime::select_biased(std::move(connecting), runtime::sleep(kDialLimit));
  auto raced = co_await std::move(pending);
  if (raced.index() == 1) co_return AmbrelError::connect("timed out");
  auto& connected = std::get<0>(raced);
  if (!connected) co_return AmbrelError::connect(connected.error().report());
  co_return std::move(*connected);
}

// The limit covers just the operation passed in, not the dial before it, so a control exchange can
// take 30 s to connect and 15 s more to finish. The error kind tells the two apart: Connect for
// the dial, Stream for the rest.
template <class T>
awaitable<Result<T>> within_exchange_limit(awaitable<Result<T>> op) {
  auto pending = runtime::select_biased(std::move(op), runtime::sleep(kExchangeLimit));
  auto raced = co_await std::move(pending);
  if (raced.index() == 1) co_return AmbrelError::stream("timed out");
  co_return std::move(std::get<0>(raced));
}

// One control exchange of `request` with the host at `addr`.
awaitable<Result<control::ControlAnswer>> exchange(std::shared_ptr<EngineCore> core, pellok::EndpointAddr addr,
                                                   control::ControlRequest request) {
  auto connected = co_await dial(core, std::move(addr), control::kAlpn);
  if (!connected) co_return connected.error();
  // The link stays in this coroutine's frame because the exchange works on a reference to it until
  // the answer is in.
  auto link = quic_link::peer_connection(connected->inner());
  auto pending = within_exchange_limit(control::exchange(*link, request));
  auto answer = co_await std::move(pending);
  co_return answer;
}

// One owner request, proved with the owner group's secret key.
awaitable<Result<control::ControlAnswer>> owner_request(std::shared_ptr<EngineCore> core, pellok::EndpointAddr addr,
                                                        Key group_secret, control::OwnerRequest request) {
  auto connected = co_await dial(core, std::move(addr), control::kAlpn);
  if (!connected) co_return connected.error();
  auto link = quic_link::peer_connection(connected->inner());
  // Unlike a plain exchange, this one is also given the object's public key and the group secret.
  // It needs the open link, so the dial has to come first.
  auto exchanging =
      within_exchange_limit(control::owner_exchange(*link, core->public_key, group_secret, std::move(request)));
  auto answer = co_await std::move(exchanging);
  co_return answer;
}

// Keeps only success or failure: whichever alternative the host's answer holds counts as done, and
// an error passes through unchanged.
awaitable<Result<>> done_unless_refused(awaitable<Result<control::ControlAnswer>> op) {
  auto answer = co_await std::move(op);
  if (!answer) co_return answer.error();
  co_return Result<>{};
}

// An owner's request that names one key, an invite's or a guest's; the host answers "done" or
// refuses.
template <class Request>
Op<> remove_named(Core core, Bytes host_key, Bytes group_secret_key, Bytes id) {
  // With several bad arguments the first in this order decides the error: group key, then id, then
  // host key. No task is started before all three have passed and the endpoint is known to exist.
  if (auto bad = key_check(group_secret_key)) co_return *bad;
  if (auto bad = key_check(id)) co_return *bad;
  auto addr = endpoint::host_addr(host_key);
  if (!addr) co_return addr.error();
  if (!core->network) co_return no_endpoint();
  // Both keys are copied into values here, so the task owns what it works on and does not look
  // back into these byte strings.
  auto pending = on_runtime(done_unless_refused(
      owner_request(std::move(core), std::move(*addr), key_of(group_secret_key), Request{key_of(id)})));
  auto removed = co_await std::move(pending);
  co_return removed;
}

// An ordinary function that moves its arguments into remove_named and hands back the awaitable
// from there. cancel_invite and remove_invite both end here.
awaitable<Result<>> drop_invite(Core core, Bytes host_key, Bytes group_secret_key, Bytes invite_id) {
  return remove_named<control::RemoveInvite>(std::move(core), std::move(host_key), std::move(group_secret_key),
                                             std::move(invite_id));
}

// The local client keeps its hold during the lookup, which is given a raw pointer only.
awaitable<std::optional<Key>> resolve_note(Key lookup_key) {
  auto client = discovery::shared_client();
  auto host = co_await notes::resolve_invite_note(client.get(), lookup_key, runtime::current_clock());
  co_return host;
}

// The session request of `group_secret` for `port` and `flows`, proved on `connection`.
Result<Bytes> session_request(quic::Connection connection, const Key& own_id, const Key& group_secret,
                              std::uint16_t port, std::uint8_t flows) {
  auto link = quic_link::peer_connection(std::move(connection));
  // The proof is made on the open link, so a request can be built only after the dial and belongs
  // to that connection. The last argument is empty here, where redeem_invite passes the invite
  // secret.
  auto proof = admission::prove(*link, labels::kSessionProof, group_secret, own_id, {});
  if (!proof) return proof.error();
  session::SessionRequest r;
  // The proof holds the signature in bytes 0 to 63 and the group key from byte 64 on. The request
  // keeps them in separate fields, the key listed first, hence the two copies.
  std::copy(proof->begin() + 64, proof->end(), r.group_key.begin());
  std::copy(proof->begin(), proof->begin() + 64, r.signature.begin());
  r.port = port;
  r.flows = flows;
  const auto bytes = r.encode();
  return Bytes(bytes.begin(), bytes.end());
}

// A session connection with its first stream open and the request written.
struct OpenedSession {
  pellok::Connection connection;
  quic::BiStream stream;
};

awaitable<Result<pellok::Connection>> connect_session(std::shared_ptr<EngineCore> core, pellok::EndpointAddr addr,
                                                      Key host) {
  auto connected = co_await dial(core, std::move(addr), endpoint::kSessionAlpn);
  // Noted as soon as the dial succeeds, before any request goes out, so a session that the host
  // later turns down has been noted too.
  if (connected) endpoint::note_session(*core, host, *connected);
  co_return connected;
}

// A failed proof, open or write each becomes a Stream error with the cause's text. The whole
// two-way stream is returned because the callers go on using it: one pumps it at once, the other
// first reads the host's answer from it. A flows value of 0 asks for a plain stream, 1 to 3 for
// media.
awaitable<Result<quic::BiStream>> send_request(pellok::Connection connection, const Key& own_id,
                                               const Key& group_secret, std::uint16_t port, std::uint8_t flows) {
  auto request = session_request(connection.inner(), own_id, group_secret, port, flows);
  if (!request) co_return AmbrelError::stream(request.error().message);
  auto opened = co_await connection.inner().open_bi();
  if (!opened) co_return AmbrelError::stream(opened.error().to_string());
  auto written = co_await opened->send.write_all(*request);
  if (!written) co_return AmbrelError::stream(written.error().to_string());
  co_return std::move(*opened);
}

// The socket pair is made last, after the host was reached and the request written, so an earlier
// failure has no descriptor to clean up. No answer byte is awaited here, in contrast to a media
// session: a descriptor shows that the request was sent, not that the host agreed.
awaitable<Result<std::int32_t>> open_stream_on_runtime(Core core, pellok::EndpointAddr addr, Key host,
                                                       std::uint16_t port, Key group_secret) {
  auto connected = co_await connect_session(core, std::move(addr), host);
  if (!connected) co_return connected.error();
  auto pending = within_exchange_limit(send_request(*connected, core->public_key, group_secret, port, 0));
  auto stream = co_await std::move(pending);
  if (!stream) co_return stream.error();
  auto pair = stream_socket_pair(engine_runtime::executor());
  if (!pair) co_return pair.error();
  // The pump becomes a task of its own and goes on after this coroutine returns. It takes the peer
  // stream and the engine's end of the pair; the application's end leaves as a bare number, and
  // whoever receives that number owns the descriptor.
  engine_runtime::spawn(forward::pump(quic_link::peer_stream(std::move(*stream)), std::move(pair->engine)));
  co_return static_cast<std::int32_t>(pair->application.release());
}

// Waits for the connection's selected path to be direct, for at most kDirectPathWait.
awaitable<bool> direct_path(const pellok::Connection& connection) {
  auto& clock = runtime::current_clock();
  const auto until = clock.now() + kDirectPathWait;
  for (;;) {
    // The look comes before the deadline test, so there is at least one, and a path that is
    // already direct costs no sleep. Null paths count as not direct yet.
    if (connection.paths() && connection.paths()->selected_path_kind() == pellok::PathKind::Direct) co_return true;
    if (clock.now() >= until) co_return false;
    co_await runtime::sleep(kDirectPathPoll, clock);
  }
}

// Nothing means that the stream ended or failed before its first byte, which the caller treats
// like a refusal.
awaitable<std::optional<std::uint8_t>> read_answer(quic::RecvStream& recv) {
  std::array<std::uint8_t, 1> byte{};
  auto read = co_await recv.read_exact(byte);
  if (!read) co_return std::nullopt;
  co_return byte[0];
}

// The waits add up, each with its own limit: 30 s for the dial, 3 s for a direct path, 15 s for
// the request and 10 s for the answer, so about 58 s at worst.
awaitable<Result<MediaSession>> open_media_on_runtime(Core core, pellok::EndpointAddr addr, Key host,
                                                      std::uint16_t port, Key group_secret, std::uint8_t flows) {
  auto connected = co_await connect_session(core, std::move(addr), host);
  if (!connected) co_return connected.error();
  auto direct = co_await direct_path(*connected);
  // Tested before the request is written, so without a direct path the host is not asked at all.
  if (!direct) co_return AmbrelError::media_unavailable();
  auto pending = within_exchange_limit(send_request(*connected, core->public_key, group_secret, port, flows));
  auto stream = co_await std::move(pending);
  if (!stream) co_return stream.error();
  auto reading = runtime::select_biased(read_answer(stream->recv), runtime::sleep(kMediaAnswerWait));
  auto answered = co_await std::move(reading);
  if (answered.index() == 1) co_return AmbrelError::media_unavailable();
  const auto answer = std::get<0>(answered);
  // Only 0x00 accepts. Another value, a stream that ended and the timeout above all give the same
  // error.
  if (!answer || *answer != 0x00) co_return AmbrelError::media_unavailable();

  const auto executor = engine_runtime::executor();
  auto pair = stream_socket_pair(executor);
  if (!pair) co_return pair.error();
  // Both kinds of pair exist before the first release below. The failure returns thus come while
  // the pair objects still own their descriptors; a new step that can fail belongs above the
  // releases as well.
  auto datagram_pairs = media::socket_pairs(executor, flows);
  if (!datagram_pairs) co_return datagram_pairs.error();
  MediaSession session;
  std::vector<media::FlowSocket> engine_flows;
  // Both lists grow in the same pass, so position i names the two ends of one pair. That position
  // is the flow index sent in each datagram, and the application relies on the same order.
  for (auto& p : *datagram_pairs) {
    session.flows.push_back(p.application.release());
    engine_flows.push_back(std::move(p.engine));
  }
  session.stream = pair->application.release();
  // The session task takes over the engine's ends and the peer stream. Datagrams and stream use
  // the one connection dialed above.
  engine_runtime::spawn(media::run_session(quic_link::datagram_link(connected->inner()),
                                           quic_link::peer_stream(std::move(*stream)), std::move(pair->engine),
                                           std::move(engine_flows)));
  co_return session;
}

// An incoming attempt at the host's endpoint as the accept loop takes it.
class EndpointAttempt final : public host::IncomingAttempt {
 public:
  explicit EndpointAttempt(pellok::IncomingConnection incoming) : incoming_(std::move(incoming)) {}
  host::Awaitable<std::shared_ptr<host::PeerConnection>> accept() override {
    auto accepting = incoming_->accept();
    auto connection = co_await std::move(accepting);
    // A null connection stands for this one attempt having failed. It differs from a null attempt
    // out of next_attempt, which means that the endpoint had none to hand over.
    if (!connection) co_return nullptr;
    co_return quic_link::peer_connection(connection->inner());
  }

 private:
  std::optional<pellok::IncomingConnection> incoming_;
};

// The network pointer is taken by value, so this frame keeps the endpoint alive during a long wait
// for the next attempt.
host::Awaitable<std::unique_ptr<host::IncomingAttempt>> next_attempt(std::shared_ptr<endpoint::Network> network) {
  auto accepting = network->endpoint.accept();
  auto incoming = co_await std::move(accepting);
  if (!incoming) co_return nullptr;
  co_return std::make_unique<EndpointAttempt>(std::move(*incoming));
}

awaitable<void> serve_on_runtime(Core core, Ports ports, std::optional<std::uint16_t> media_port,
                                 std::string host_name) {
  auto& clock = runtime::current_clock();
  // The host's name is cleaned once here, so the requests served through this context see the
  // cleaned form.
  auto ctx = std::make_shared<control::ServeContext>(core, clean_name(host_name), std::move(ports), clock);
  // Set before the context is handed to the accept loop, so no request can find it unset.
  ctx->media_port = media_port;
  // This task and the next run beside the accept loop and are not awaited: serving lasts as long
  // as the loop does, whatever becomes of them.
  engine_runtime::spawn(host::watch_clock(core, clock));
  engine_runtime::spawn(notes::publish_notes(core, discovery::shared_client(), clock));
  auto network = core->network;
  // The lambda is no coroutine. It passes its network pointer by value to next_attempt, whose
  // frame then holds a pointer of its own, so a pending accept does not depend on the lambda.
  host::NextAttempt next = [network] { return next_attempt(network); };
  auto accepting = host::accept_connections(std::move(next), ctx);
  co_await std::move(accepting);
}

// Finishes as soon as it is awaited; it lets close_object return an awaitable when the work is
// already done.
awaitable<void> done() {
  co_return;
}

// Closes a client's or a host's object; one without an endpoint is closed when the call is made.
awaitable<void> close_object(Core core) {
  // close_object is not a coroutine, so this branch runs during the call itself. With co_await or
  // co_return in this body, the close would be put off until the caller awaits the result.
  if (!core->network) {
    core->close();
    return done();
  }
  return on_runtime(endpoint::close_endpoint(std::move(core)));
}

// Holds the core by value, so the shutdown signal it waits on lives as long as the wait.
awaitable<void> until_shut_down(Core core) {
  co_await core->shutdown.cancelled();
}

}  // namespace

// The length check fails before any task is started; the endpoint itself is created on the
// runtime, because it lives there.
Op<Core> bind_client(Bytes secret_key) {
  if (auto bad = key_check(secret_key)) co_return *bad;
  auto pending = on_runtime(endpoint::create_endpoint(std::move(secret_key), endpoint::Role::Client));
  auto core = co_await std::move(pending);
  co_return core;
}

// Differs from bind_client in the role alone, which serve later tests: it throws for a core that
// was not bound as a host.
Op<Core> bind_host(Bytes secret_key) {
  if (auto bad = key_check(secret_key)) co_return *bad;
  auto pending = on_runtime(endpoint::create_endpoint(std::move(secret_key), endpoint::Role::Host));
  auto core = co_await std::move(pending);
  co_return core;
}

Op<bool> host_is_online(Bytes host_key) {
  auto addr = endpoint::host_addr(host_key);
  if (!addr) co_return addr.error();
  // Without a discovery relay no record can be read: not online, hints unchanged.
  if (!discovery::shared_client()) co_return false;
  // The lambda captures nothing and takes the key as a parameter on purpose: parameters are kept
  // in the coroutine's frame, while captures would vanish with the temporary lambda at the end of
  // this statement, before the task runs. The other inline tasks below keep to this rule.
  auto pending = on_runtime([](Key host) -> awaitable<bool> {
    auto client = discovery::shared_client();
    auto read = co_await presence::read(client.get(), host, runtime::current_clock());
    co_return read;
  }(key_of(host_key)));
  auto online = co_await std::move(pending);
  co_return online;
}

// An unreadable code is refused as Invalid without any lookup. A missing discovery client and a
// note that cannot be found both give NotFound, so a caller cannot tell them apart.
Op<Bytes> invite_host(std::string code) {
  const auto decoded = decoded_code(code);
  if (!decoded) co_return AmbrelError::refused(ControlRefusal::Invalid);
  const auto values = invites::derive(*decoded);
  if (!discovery::shared_client()) co_return AmbrelError::refused(ControlRefusal::NotFound);
  auto pending = on_runtime(resolve_note(values.lookup_key));
  auto host = co_await std::move(pending);
  if (!host) co_return AmbrelError::refused(ControlRefusal::NotFound);
  co_return Bytes(host->begin(), host->end());
}

Op<> cancel_invite(Core core, Bytes host_key, Bytes group_secret_key, std::string code) {
  const auto decoded = decoded_code(code);
  if (!decoded) co_return AmbrelError::refused(ControlRefusal::Invalid);
  const auto values = invites::derive(*decoded);
  // The invite secret derived from the code serves as the invite's id: create_invite sends the
  // same value, so the code alone is enough to name the invite. The key checks follow inside
  // remove_named, after the code's.
  auto dropped = co_await drop_invite(std::move(core), std::move(host_key), std::move(group_secret_key),
                                      Bytes(values.invite_secret.begin(), values.invite_secret.end()));
  co_return dropped;
}

awaitable<void> close_client(Core core) { return close_object(std::move(core)); }

// The code itself stays here. The host gets two values derived from it, the invite secret and the
// lookup key, while the code secret appears first in a guest's inspect or redeem request.
Op<> create_invite(Core core, Bytes host_key, Bytes group_secret_key, std::string code, Ports ports,
                   std::optional<std::uint64_t> access_for) {
  if (auto bad = key_check(group_secret_key)) co_return *bad;
  const auto decoded = decoded_code(code);
  if (!decoded) co_return AmbrelError::refused(ControlRefusal::Invalid);
  const auto values = invites::derive(*decoded);
  auto addr = endpoint::host_addr(host_key);
  if (!addr) co_return addr.error();
  if (!core->network) co_return no_endpoint();
  auto pending = on_runtime(
      [](Core c, pellok::EndpointAddr a, Key group, control::CreateInvite request) -> awaitable<Result<>> {
        // Copied before the request is moved away on the next line; the lookups after the host's
        // answer still need it.
        const Key lookup_key = request.lookup_key;
        auto answer = co_await owner_request(c, std::move(a), group, std::move(request));
        if (!answer) co_return answer.error();
        // Waits a little for the host's note, so that a guest given the code
        // at once finds the host.
        for (int i = 0; i < kNoteLookups; ++i) {
          auto host = co_await resolve_note(lookup_key);
          if (host) break;
          // Also sleeps after the tenth miss, so an invite whose note never shows up returns after
          // at least 5 s.
          co_await runtime::sleep(kNoteLookupPause);
        }
        // Success rests on the host's answer alone: the invite exists even when its note was not
        // seen in time.
        co_return Result<>{};
      }(core, std::move(*addr), key_of(group_secret_key),
        control::CreateInvite{values.invite_secret, values.lookup_key, std::move(ports), access_for}));
  auto created = co_await std::move(pending);
  co_return created;
}

Op<> deliver_retirement(Core core, Bytes host_key, Bytes statement) {
  auto addr = endpoint::host_addr(host_key);
  if (!addr) co_return addr.error();
  if (!core->network) co_return no_endpoint();
  // Goes through the plain exchange, with no group secret and no owner proof: the statement's
  // bytes are sent as they were given.
  auto pending = on_runtime(
      done_unless_refused(exchange(std::move(core), std::move(*addr), control::Retire{std::move(statement)})));
  auto delivered = co_await std::move(pending);
  co_return delivered;
}

// Here the host key is checked before the code, so with both bad the caller gets the host key's
// error. create_invite and redeem_invite also look at the host key in their own places; keep each
// order, since it decides which error is seen.
Op<InviteDetails> inspect_invite(Core core, Bytes host_key, std::string code) {
  auto addr = endpoint::host_addr(host_key);
  if (!addr) co_return addr.error();
  const auto decoded = decoded_code(code);
  if (!decoded) co_return AmbrelError::refused(ControlRefusal::Invalid);
  const auto values = invites::derive(*decoded);
  if (!core->network) co_return no_endpoint();
  auto pending = on_runtime(exchange(std::move(core), std::move(*addr), control::Inspect{values.code_secret}));
  auto answer = co_await std::move(pending);
  if (!answer) co_return answer.error();
  // The answer is a variant shared by the control requests, so a well-formed answer of another
  // kind is possible and becomes a Stream error.
  auto* details = std::get_if<InviteDetails>(&*answer);
  if (!details) co_return AmbrelError::stream("the host answered another request");
  // The name comes from the host, so it is cleaned again on this side before it is handed out for
  // display.
  details->host_name = clean_name(details->host_name);
  co_return std::move(*details);
}

Op<MediaSession> open_media_session(Core core, Bytes host_key, std::uint16_t port, Bytes group_secret_key,
                                    std::uint8_t flows) {
  if (auto bad = key_check(group_secret_key)) co_return *bad;
  auto addr = endpoint::host_addr(host_key);
  if (!addr) co_return addr.error();
  // Rejected before anything is dialed. A count of 0 would reach the host as open_stream's request
  // for a plain stream, and 4 is already too many.
  if (flows == 0 || flows > 3) co_return AmbrelError::media_unavailable();
  if (!core->network) co_return no_endpoint();
  auto pending = on_runtime(open_media_on_runtime(std::move(core), std::move(*addr), key_of(host_key), port,
                                                           key_of(group_secret_key), flows));
  auto session = co_await std::move(pending);
  co_return session;
}

Op<std::int32_t> open_stream(Core core, Bytes host_key, std::uint16_t port, Bytes group_secret_key) {
  // Host key first, then group key, the reverse of open_media_session: when both are malformed,
  // the two operations report different errors.
  auto addr = endpoint::host_addr(host_key);
  if (!addr) co_return addr.error();
  if (auto bad = key_check(group_secret_key)) co_return *bad;
  if (!core->network) co_return no_endpoint();
  auto pending = on_runtime(
      open_stream_on_runtime(std::move(core), std::move(*addr), key_of(host_key), port, key_of(group_secret_key)));
  auto fd = co_await std::move(pending);
  co_return fd;
}

// Not a coroutine: it answers at once on the calling thread and starts no task. An empty optional
// is a valid result, apart from the error for a bad host key.
Result<std::optional<SessionPath>> path(EngineCore& core, const Bytes& host_key) {
  auto addr = endpoint::host_addr(host_key);
  if (!addr) return addr.error();
  return endpoint::session_path(core, key_of(host_key));
}

Op<AmbrelPeople> people(Core core, Bytes host_key, Bytes group_secret_key) {
  auto addr = endpoint::host_addr(host_key);
  if (!addr) co_return addr.error();
  if (auto bad = key_check(group_secret_key)) co_return *bad;
  if (!core->network) co_return no_endpoint();
  auto pending = on_runtime(
      owner_request(std::move(core), std::move(*addr), key_of(group_secret_key), control::PeopleRequest{}));
  auto answer = co_await std::move(pending);
  if (!answer) co_return answer.error();
  auto* listed = std::get_if<AmbrelPeople>(&*answer);
  if (!listed) co_return AmbrelError::stream("the host answered another request");
  // Guest names arrive from the host and are cleaned in place before the list is moved out.
  for (auto& guest : listed->guests) guest.name = clean_name(guest.name);
  co_return std::move(*listed);
}

Op<Redemption> redeem_invite(Core core, Bytes host_key, std::string code, Bytes group_secret_key, std::string name) {
  if (auto bad = key_check(group_secret_key)) co_return *bad;
  auto addr = endpoint::host_addr(host_key);
  if (!addr) co_return addr.error();
  const auto decoded = decoded_code(code);
  if (!decoded) co_return AmbrelError::refused(ControlRefusal::Invalid);
  const auto values = invites::derive(*decoded);
  if (!core->network) co_return no_endpoint();
  // Cannot use the exchange helper, because the proof inside the request needs the open link. So
  // this task dials first, proves, fills in the request and then exchanges, with the 15 s limit on
  // the last step only.
  auto pending = on_runtime(
      [](Core c, pellok::EndpointAddr a, invites::CodeValues v, Key group_secret,
         std::string n) -> awaitable<Result<control::ControlAnswer>> {
        auto connected = co_await dial(c, std::move(a), control::kAlpn);
        if (!connected) co_return connected.error();
        auto link = quic_link::peer_connection(connected->inner());
        // The invite secret goes into the proof and is not sent as a field; the request shows the
        // code secret instead.
        auto proof = admission::prove(*link, labels::kRedeemProof, group_secret, c->public_key, v.invite_secret);
        if (!proof) co_return AmbrelError::stream(proof.error().message);
        control::Redeem request;
        request.code_secret = v.code_secret;
        // Same layout as in session_request: the signature is the first 64 bytes, the group key
        // what follows.
        std::copy(proof->begin() + 64, proof->end(), request.group_key.begin());
        request.proof.assign(proof->begin(), proof->begin() + 64);
        request.name = std::move(n);
        auto exchanged = co_await within_exchange_limit(control::exchange(*link, request));
        co_return exchanged;
      }(std::move(core), std::move(*addr), values, key_of(group_secret_key), std::move(name)));
  auto answer = co_await std::move(pending);
  if (!answer) co_return answer.error();
  auto* redeemed = std::get_if<Redemption>(&*answer);
  if (!redeemed) co_return AmbrelError::stream("the host answered another request");
  co_return std::move(*redeemed);
}

// The guest's key takes the place of the id in remove_named, so it too must be 32 bytes long.
Op<> remove_guest(Core core, Bytes host_key, Bytes group_secret_key, Bytes guest_key) {
  return remove_named<control::RemoveGuest>(std::move(core), std::move(host_key), std::move(group_secret_key),
                                            std::move(guest_key));
}

Op<> remove_invite(Core core, Bytes host_key, Bytes group_secret_key, Bytes invite_id) {
  return drop_invite(std::move(core), std::move(host_key), std::move(group_secret_key), std::move(invite_id));
}

Op<> announce_here(Core core) {
  if (!core->network) co_return no_endpoint();
  auto pending = on_runtime([](Core c) -> awaitable<Result<>> {
    std::optional<pellok_base::RelayUrl> home;
    if (c->network) home = c->network->endpoint.socket()->home_relay();
    // The record exists to name a relay, so without one nothing is published and the caller gets
    // an error. It can call again once online has returned.
    if (!home) co_return AmbrelError::publish("no home relay yet");
    auto client = discovery::shared_client();
    auto done = co_await presence::publish(client.get(), key_of(c->secret_key), home, runtime::current_clock());
    co_return done;
  }(std::move(core)));
  auto published = co_await std::move(pending);
  co_return published;
}

Op<> announce_leaving(Core core) {
  if (!core->network) co_return no_endpoint();
  auto pending = on_runtime([](Core c) -> awaitable<Result<>> {
    auto client = discovery::shared_client();
    // The same publish call as in announce_here with no relay in it, so leaving needs no home
    // relay and works where announce_here would fail.
    auto done = co_await presence::publish(client.get(), key_of(c->secret_key), std::nullopt, runtime::current_clock());
    co_return done;
  }(std::move(core)));
  auto published = co_await std::move(pending);
  co_return published;
}

awaitable<void> close_host(Core core) { return close_object(std::move(core)); }

// There is no result to carry an error, so a missing endpoint is thrown inside the task and
// reaches the caller at its co_await.
awaitable<void> online(Core core) {
  auto pending = on_runtime([](Core c) -> awaitable<void> {
    if (!c->network) throw std::runtime_error("this engine object has no peer endpoint");
    // Online once the endpoint has a home relay among its own addresses.
    auto addresses = c->network->endpoint.socket()->address_watcher();
    // Shutdown ends the wait too, and the winner is not reported: a normal return means that there
    // is a relay address or that the object is closing. The watcher is a local because the wait
    // runs on it.
    auto seen = co_await runtime::select_biased(addresses.wait_for([](const pellok::OwnEndpointAddr& own) {
      return std::any_of(own.addrs.begin(), own.addrs.end(),
                         [](const pellok_base::PublishedAddr& a) { return a.relay() != nullptr; });
    }),
                                                c->shutdown.cancelled());
    (void)seen;
  }(std::move(core)));
  co_await std::move(pending);
}

// A missing endpoint or a client's core throws before the serving flag is touched. The exchange
// below is a single step, so of two calls racing on different threads just one sees false and runs
// the accept loop. Nothing here sets the flag back, so a call made after the loop has ended waits
// for the shutdown as well.
awaitable<void> serve(Core core, Ports ports, std::optional<std::uint16_t> media_port, std::string host_name) {
  if (!core->network || core->network->role != endpoint::Role::Host)
    throw std::runtime_error("this engine object has no host endpoint");
  // One serve call runs the host; a second one only waits for the close.
  if (core->network->serving.exchange(true)) {
    // Passes a copy of the core, so this waiting call holds the object on its own account,
    // whatever the first call does.
    auto pending = on_runtime(until_shut_down(core));
    co_await std::move(pending);
    co_return;
  }
  auto pending = on_runtime(serve_on_runtime(std::move(core), std::move(ports), media_port, std::move(host_name)));
  co_await std::move(pending);
}

}  // namespace ambrel_core::operations
