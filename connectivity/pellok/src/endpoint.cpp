/*
 * Runs an endpoint from dialling and accepting to shutdown, on top of the QUIC endpoint and the
 * socket actor. A dial asks the hooks, has the actor resolve the remote and starts the handshake.
 * Dialled and accepted connections then meet in EndpointState::establish, which reads the peer's
 * key and protocol, registers the connection and asks the hooks again. Pending connections share
 * the EndpointState and keep it alive. close() winds everything down in order, abort() does so
 * without waiting, and both do nothing once at_close_start is cancelled.
 */
#include "pellok/endpoint.hpp"

#include "crypto/bytes.hpp"
#include "quic_remote_connection.hpp"
#include "runtime/errors.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/until.hpp"
#include "socket_actor.hpp"
#include "tls.hpp"

namespace pellok {

namespace {

// How long close gives the socket actor to end on its own.
constexpr std::chrono::milliseconds kActorShutdownWait{100};

// The connecting side's check of the accepting side: exactly the key the server name names.
quic::Verifier server_verifier() {
  return [](std::string_view server_name, std::span<const std::uint8_t> der) {
    // The result is reduced to yes or no, so the reason for a refusal is not passed on.
    return static_cast<bool>(tls::ServerCertificateVerifier{}.verify_server_cert(der, 0, server_name));
  };
}

// Waits for a one-shot answer while `closing` stays uncancelled; nullopt when the sender went
// away without an answer or the endpoint closed first. A cancellation of the caller itself is
// passed on.
template <class T>
runtime::Awaitable<std::optional<T>> answer_of(runtime::OneshotReceiver<T>& rx, const runtime::CancellationToken& closing) {
  std::exception_ptr failure;
  try {
    auto receive = runtime::with_cancellation(closing, rx.recv());
    T value = co_await std::move(receive);
    co_return std::optional<T>(std::move(value));
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancellation while closing is untouched must come from the caller and goes on to it. Any
  // other failure, a dropped sender among them, ends as nullopt.
  if (runtime::is_cancellation(failure) && !closing.is_cancelled()) std::rethrow_exception(failure);
  co_return std::nullopt;
}

}  // namespace

namespace detail {

// Shared by the Endpoint, its pending connections and the coroutines in progress. shared_from_this
// lets close() hold the state even when the Endpoint is destroyed during its waits.
struct EndpointState : std::enable_shared_from_this<EndpointState> {
  EndpointState(SocketHandle h, EndpointHooksList k, quic::TransportConfig t)
      : handle(std::move(h)), hooks(std::move(k)), transport(std::move(t)) {}

  SocketHandle handle;
  EndpointHooksList hooks;
  quic::TransportConfig transport;

  ShutdownState& shutdown() { return handle.socket->shutdown(); }
  // True from the first step of a close or abort, long before closed is set at the end; new dials
  // and accepts are refused from then on.
  bool closing() { return shutdown().closed.load(std::memory_order_acquire) || shutdown().at_close_start.is_cancelled(); }

  // Identifies a connection whose handshake completed, registers it with its remote's state
  // actor and asks the hooks.
  runtime::Awaitable<diagnostics::Result<EndpointConnection>> establish(quic::Connection conn);
  runtime::Awaitable<void> close();
  void abort();
};

runtime::Awaitable<diagnostics::Result<EndpointConnection>> EndpointState::establish(quic::Connection conn) {
  // What the handshake left: a single Ed25519 key and a protocol. A connection closed meanwhile
  // reports its close instead.
  auto unreadable = [&conn](diagnostics::Error why) -> diagnostics::Error {
    // conn is held by reference, so this helper may only be used before conn is moved into the
    // EndpointConnection below.
    if (auto closed = conn.close_reason()) return diagnostics::Error(ConnectingErrc::ConnectionError).with_source(*closed);
    return why;
  };
  const auto spki = conn.peer_spki_der();
  auto key = tls::public_key_from_spki(spki);
  if (!key) co_return unreadable(remote_id_error());
  const EndpointId remote = *key;
  std::string alpn = conn.alpn();
  if (alpn.empty()) {
    co_return unreadable(diagnostics::Error(ConnectingErrc::HandshakeFailure)
                             .with_source(diagnostics::Error(AuthenticationErrc::NoAlpn)));
  }

  // Registration: the actor answers with the connection's path watcher. Only the message holds
  // the reply sender, so an actor that drops it unanswered is seen at once.
  auto [reply_tx, reply_rx] = runtime::oneshot<std::shared_ptr<PathWatcher>>();
  auto registration = std::make_shared<ConnectionRegistration>();
  registration->connection = remote_connection(conn);
  registration->reply = std::move(reply_tx);
  bool delivered = true;
  try {
    // The awaitable gets a name first so that no temporary stands in the co_await expression; keep
    // this form when editing.
    auto send = handle.actor_sender.send(NewConnection{remote, std::move(registration)});
    co_await std::move(send);
  } catch (const runtime::SystemError& e) {
    // Closed means the actor no longer takes messages and becomes an error result; any other
    // system error goes on as an exception.
    if (e.code() != runtime::make_error_code(runtime::RuntimeErrc::Closed)) throw;
    delivered = false;
  }
  if (!delivered) co_return actor_stopped_connecting_error();
  // The wait is tied to at_endpoint_closed, not at_close_start, so a connection can still be
  // registered while close() waits for QUIC to go idle.
  auto answer = answer_of(reply_rx, shutdown().at_endpoint_closed);
  auto watcher = co_await std::move(answer);
  if (!watcher) co_return actor_stopped_connecting_error();

  EndpointConnection connection(std::move(alpn), remote, std::move(*watcher), std::move(conn));
  auto walk = hooks.approve_connection(connection);
  const ConnectionDecision decision = co_await std::move(walk);
  if (!decision.accept) {
    // The handshake is already complete, so the peer is told with the hook's code and reason. The
    // caller gets only LocallyRejected.
    connection.inner().close(decision.error_code, decision.reason);
    co_return diagnostics::Error(ConnectingErrc::LocallyRejected);
  }
  co_return connection;
}

runtime::Awaitable<void> EndpointState::close() {
  auto self = shared_from_this();
  auto& sd = shutdown();
  // A second close returns at once and does not wait for the first to finish.
  if (sd.closed.load(std::memory_order_acquire) || sd.at_close_start.is_cancelled()) co_return;
  // Cancelled before the first wait, so that dials, accepts and an abort from the destructor
  // already see the close during the waits below.
  sd.at_close_start.cancel();
  handle.socket->address_lookup().clear();
  handle.endpoint.close(0, "");
  // Transport and actor stay up until QUIC is idle, so that the close can still reach the peers.
  auto idle = handle.endpoint.wait_idle();
  co_await std::move(idle);
  // From here on, waits for an answer from the actor give up, in establish as well as in a dial.
  sd.at_endpoint_closed.cancel();
  if (auto actor = std::move(handle.actor); actor.valid()) {
    auto finished = [](runtime::Task<void>& task) -> runtime::Awaitable<void> { (void)co_await task.wait(); };
    auto finishing = runtime::within(kActorShutdownWait, finished(actor), handle.socket->clock());
    (void)co_await std::move(finishing);
    // Dropping the handle aborts an actor that is still running.
  }
  auto stopped = handle.runtime->shutdown();
  co_await std::move(stopped);
  handle.socket->transport().close();
  // Set last and with release order, so a thread that reads true with acquire order also sees the
  // teardown above as done.
  sd.closed.store(true, std::memory_order_release);
}

void EndpointState::abort() {
  auto& sd = shutdown();
  // A close that has started finishes the work itself (it keeps this state alive), actor and
  // all; an abort beside it would cut the actor's wind-down short.
  if (sd.closed.load(std::memory_order_acquire) || sd.at_close_start.is_cancelled()) return;
  // The same teardown without the waits: both tokens are cancelled and the actor is aborted before
  // the QUIC endpoint is closed, and nothing waits for the peers to hear of it.
  sd.at_close_start.cancel();
  handle.socket->address_lookup().clear();
  sd.at_endpoint_closed.cancel();
  handle.runtime->token().cancel();
  handle.actor.abort();
  handle.endpoint.close(0, "");
  handle.socket->transport().close();
  sd.closed.store(true, std::memory_order_release);
}

}  // namespace detail

Endpoint::Endpoint(SocketHandle socket, EndpointHooksList hooks, quic::TransportConfig transport) {
  // The actor has to be started before the next statement, which moves socket into the state.
  start_socket_actor(socket);
  s_ = std::make_shared<detail::EndpointState>(std::move(socket), std::move(hooks), std::move(transport));
}
Endpoint::Endpoint(Endpoint&&) noexcept = default;
Endpoint& Endpoint::operator=(Endpoint&& o) noexcept {
  if (this != &o) {
    // Dropping the pointer would not be enough: pending connections share the old state and would
    // keep its socket running.
    if (s_) s_->abort();
    s_ = std::move(o.s_);
  }
  return *this;
}
Endpoint::~Endpoint() {
  // A moved-from endpoint has a null s_ and nothing left to shut down. The other methods need s_
  // to be set.
  if (s_) s_->abort();
}

const EndpointId& Endpoint::id() const {
  return s_->handle.socket->id();
}

const std::shared_ptr<Socket>& Endpoint::socket() const {
  return s_->handle.socket;
}

const EndpointHooksList& Endpoint::hooks() const {
  return s_->hooks;
}

bool Endpoint::is_closed() const {
  // Turns true only when the teardown is finished, whereas connect and accept are refused as soon
  // as it starts.
  return s_->shutdown().closed.load(std::memory_order_acquire);
}

runtime::Awaitable<diagnostics::Result<EndpointConnection>> Endpoint::connect(EndpointAddr remote,
                                                                              std::string alpn) {
  auto setup = connect_with_options(std::move(remote), std::move(alpn), DialOptions{});
  auto started = co_await std::move(setup);
  // The outer code tells the phase: Connect for a failure before the handshake was started,
  // Connecting for one after it. The original error is kept as the source.
  if (!started) co_return diagnostics::Error(ConnectErrc::Connect).with_source(std::move(started).error());
  auto wait = started->wait();
  auto connected = co_await std::move(wait);
  if (!connected) co_return diagnostics::Error(ConnectErrc::Connecting).with_source(std::move(connected).error());
  co_return std::move(*connected);
}

runtime::Awaitable<diagnostics::Result<Connecting>> Endpoint::connect_with_options(EndpointAddr remote,
                                                                                  std::string alpn,
                                                                                  DialOptions options) {
  auto s = s_;
  if (s->closing()) co_return diagnostics::Error(ConnectSetupErrc::EndpointClosed);
  // The hooks come before the checks below, so a dial they reject reports LocallyRejected even if
  // it also goes to this endpoint itself or has an empty ALPN.
  auto walk = s->hooks.approve_connect(remote, alpn);
  const ConnectDecision decision = co_await std::move(walk);
  if (decision == ConnectDecision::Reject) co_return diagnostics::Error(ConnectSetupErrc::LocallyRejected);
  if (crypto::constant_time_equal(remote.id.span(), id().span()))
    co_return diagnostics::Error(ConnectSetupErrc::SelfConnect);
  if (alpn.empty()) co_return diagnostics::Error(ConnectSetupErrc::InvalidAlpn);

  // The remote's state actor answers once the remote has an address or its lookup gave up; the
  // socket actor drops the request (and with it the reply sender) when it cannot deliver it.
  auto [reply_tx, reply_rx] = runtime::oneshot<diagnostics::Result<void, AddressLookupError>>();
  auto reply = std::make_shared<ResolveReply>(std::move(reply_tx));
  try {
    auto send = s->handle.actor_sender.send(Resolve{remote.id, remote.addrs, std::move(reply)});
    co_await std::move(send);
  } catch (const runtime::SystemError& e) {
    // A closed channel needs no flag here: the reply sender went with the message, so the wait
    // below ends unanswered and gives the stopped-actor error.
    if (e.code() != runtime::make_error_code(runtime::RuntimeErrc::Closed)) throw;
  }
  auto answer = answer_of(reply_rx, s->shutdown().at_endpoint_closed);
  auto resolved = co_await std::move(answer);
  if (!resolved) co_return actor_stopped_setup_error();
  // Two layers: an empty optional meant no answer at all, while an error inside it means the actor
  // answered that the lookup failed.
  if (!*resolved) {
    co_return diagnostics::Error(ConnectSetupErrc::NoAddress).with_source(resolved->error().to_error());
  }

  // The dial goes to an address that stands for the remote as a whole, so no real address is fixed
  // here and the path can change under the connection.
  const auto mapped = s->handle.socket->shared()->mapped_addrs.endpoint_mapped_addr(remote.id);
  quic::ConnectOptions dial;
  // The name is made from the remote's id and the verifier checks the certificate against it,
  // which ties the connection to the key that was dialled.
  dial.server_name = tls::server_name(remote.id);
  // ALPN lists are in order of preference, so the protocol asked for goes before the extra ones.
  dial.alpn_protocols.push_back(std::move(alpn));
  for (auto& extra : options.extra_alpns) dial.alpn_protocols.push_back(std::move(extra));
  dial.verifier = server_verifier();
  dial.transport = options.transport_override.value_or(s->transport);
  auto started = s->handle.endpoint.start_connect(mapped.socket_addr(), std::move(dial));
  if (!started) co_return diagnostics::Error(ConnectSetupErrc::Quic).with_source(std::move(started).error());
  co_return Connecting(std::move(*started), std::move(s), remote.id);
}

runtime::Awaitable<std::optional<IncomingConnection>> Endpoint::accept() {
  // This copy keeps the state alive during the wait, even if the Endpoint is destroyed meanwhile.
  auto s = s_;
  if (s->closing()) co_return std::nullopt;
  auto next = s->handle.endpoint.accept();
  auto in = co_await std::move(next);
  if (!in) co_return std::nullopt;
  co_return IncomingConnection(std::move(*in), std::move(s));
}

runtime::Awaitable<void> Endpoint::close() {
  auto s = s_;
  auto closing = s->close();
  co_await std::move(closing);
}

runtime::Awaitable<diagnostics::Result<EndpointConnection>> Connecting::wait() {
  auto handshake = quic_.wait();
  auto done = co_await std::move(handshake);
  if (!done) co_return diagnostics::Error(ConnectingErrc::ConnectionError).with_source(std::move(done).error());
  // The share in the state moves to a local, which holds it through establish. ep_ is null
  // afterwards, so wait() is good for one call.
  auto ep = std::move(ep_);
  auto established = ep->establish(std::move(*done));
  co_return co_await std::move(established);
}

runtime::Awaitable<diagnostics::Result<EndpointConnection>> IncomingConnection::accept() {
  auto handshake = in_.accept();
  auto done = co_await std::move(handshake);
  if (!done) co_return diagnostics::Error(ConnectingErrc::ConnectionError).with_source(std::move(done).error());
  // As in Connecting::wait, ep_ is given up here, so an incoming connection can be accepted once.
  // A failed handshake returns before this and leaves ep_ in place.
  auto ep = std::move(ep_);
  auto established = ep->establish(std::move(*done));
  co_return co_await std::move(established);
}

}  // namespace pellok
