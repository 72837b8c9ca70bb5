// The endpoint's public handles: Endpoint and Incoming.

#include "quic/endpoint.hpp"

#include "connection_core.hpp"
#include "endpoint_core.hpp"

namespace quic {

using detail::ConnectionCore;
using detail::EndpointCore;
using detail::IncomingState;

// Ties the core to the public handle. The coroutines below copy the core and not this Handle, so a
// waiting accept() does not hold back shutdown().
struct Endpoint::Handle {
  std::shared_ptr<EndpointCore> core;
  ~Handle() { core->shutdown(); }
};

Endpoint::Endpoint(std::shared_ptr<Handle> h) : h_(std::move(h)) {}

diagnostics::Result<Endpoint> Endpoint::create(boost::asio::any_io_executor executor,
                                               std::unique_ptr<DatagramSocket> socket,
                                               EndpointConfig config) {
  if (!socket) return make_error(Errc::InvalidArgument, "no socket");
  auto core = std::make_shared<EndpointCore>(std::move(executor), std::move(socket), std::move(config));
  if (auto r = core->start(); !r) {
    // No Handle exists yet whose destructor would call shutdown(), so a failed start is wound up
    // here.
    core->stopped = true;
    core->socket->close();
    return std::move(r).error();
  }
  auto h = std::make_shared<Handle>();
  h->core = std::move(core);
  return Endpoint(std::move(h));
}

// Hands out queued attempts until the endpoint closes. closed is tested first, so attempts still
// queued at that point are not returned. The loop asks again after each wake because another
// waiter may have taken the attempt.
boost::asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  auto core = h_->core;
  for (;;) {
    if (core->closed) co_return std::nullopt;
    if (auto in = core->attempts.hand_out()) co_return Incoming(std::move(in));
    co_await core->incoming_changed.wait_until([&] { return core->closed || core->attempts.queued() > 0; });
  }
}

diagnostics::Result<Connecting> Endpoint::start_connect(const Address& address, ConnectOptions options) {
  auto core = h_->core;
  if (core->closed) return make_error(Errc::EndpointClosed);
  if (address.port() == 0) return make_error(Errc::InvalidArgument, "the port is 0");
  // The connection gets its own copy of the transport settings, since options ends with this call.
  auto c = std::make_shared<ConnectionCore>(core, Side::Client,
                                            std::make_shared<const TransportConfig>(options.transport));
  detail::Bytes token;
  // The key is the address text without the port, so attempts to two ports of one host find the
  // same token.
  if (auto it = core->client_tokens.find(unmap(address).address().to_string());
      it != core->client_tokens.end()) {
    token = it->second;
  }
  if (auto r = c->init_client(address, options, token); !r) {
    core->remove(c.get());
    return std::move(r).error();
  }
  // Entered only after init_client succeeded, so wait_idle() and connection_count() never see a
  // failed set-up. init_client sends nothing; the flush below starts the handshake.
  core->connections[c->stable_id()] = c;
  c->flush();
  return Connecting(std::move(c));
}

// Unlike start_connect, this does nothing until awaited. address is held by reference and must
// stay valid until then.
boost::asio::awaitable<diagnostics::Result<Connection>> Endpoint::connect(const Address& address,
                                                                          ConnectOptions options) {
  auto started = start_connect(address, std::move(options));
  if (!started) co_return std::move(started).error();
  Connecting connecting = std::move(*started);
  co_return co_await connecting.wait();
}

Connecting::Connecting(std::shared_ptr<ConnectionCore> c) : c_(std::move(c)) {}
Connecting::Connecting(Connecting&&) noexcept = default;
// Gives up the attempt held so far before taking over the other. Without the self-check, assigning
// an object to itself would drop its own connection.
Connecting& Connecting::operator=(Connecting&& o) noexcept {
  if (this != &o) {
    if (c_) c_->handles_dropped();
    c_ = std::move(o.c_);
  }
  return *this;
}
Connecting::~Connecting() {
  // No connection was handed out: nobody else would ever close it.
  if (c_) c_->handles_dropped();
}

Address Connecting::remote_address() const {
  return c_ ? c_->remote() : Address{};
}

boost::asio::awaitable<diagnostics::Result<Connection>> Connecting::wait() {
  if (!c_) co_return make_error(Errc::InvalidArgument, "the attempt was already awaited");
  // Emptying c_ keeps the destructor from dropping the connection and makes a second wait() fail.
  // From here established() closes it if the wait is cancelled.
  auto c = std::move(c_);
  auto handshake = ConnectionCore::established(std::move(c));
  co_return co_await std::move(handshake);
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
  h_->core->close(code, reason);
}

// Connections still in their handshake count too, as they enter the table before it ends.
boost::asio::awaitable<void> Endpoint::wait_idle() {
  auto core = h_->core;
  co_await core->idle_changed.wait_until([&] { return core->connections.empty(); });
}

void Endpoint::network_changed(std::shared_ptr<const NetworkHint> hint) {
  if (!hint) return;
  h_->core->network_changed(hint);
}

std::optional<Address> Endpoint::local_address() const {
  return h_->core->local;
}

std::size_t Endpoint::connection_count() const {
  return h_->core->connections.size();
}

EndpointStats Endpoint::stats() const {
  return h_->core->stats();
}

DatagramSocket& Endpoint::socket() const {
  return *h_->core->socket;
}

Incoming::Incoming(std::shared_ptr<IncomingState> s) : s_(std::move(s)) {}
Incoming::Incoming(Incoming&&) noexcept = default;
Incoming& Incoming::operator=(Incoming&& o) noexcept {
  if (this != &o) {
    if (s_ && !s_->decided) refuse();
    s_ = std::move(o.s_);
  }
  return *this;
}
// An attempt dropped without a decision is refused, so the client gets an answer instead of
// silence.
Incoming::~Incoming() {
  if (s_ && !s_->decided) refuse();
}

// Needs a live attempt: unlike Connecting::remote_address, it does not check for a moved-from
// object.
Address Incoming::remote_address() const {
  return s_->remote;
}
bool Incoming::remote_address_validated() const {
  return s_->validated;
}

namespace {
// Takes the decision on `s` away from the endpoint's table; the endpoint, when it is still there.
std::shared_ptr<EndpointCore> decide(IncomingState& s) {
  auto ep = s.ep.lock();
  if (ep) {
    ep->decide(s);
  } else {
    s.decided = true;
  }
  return ep;
}
}  // namespace

void Incoming::refuse() {
  if (!s_ || s_->decided) return;
  if (auto ep = decide(*s_); ep && !ep->stopped) ep->send_refusal(s_->remote, s_->hd);
}

// Settles the attempt without sending the client anything.
void Incoming::ignore() {
  if (s_) decide(*s_);
}

boost::asio::awaitable<diagnostics::Result<Connection>> Incoming::accept() {
  if (!s_) co_return make_error(Errc::InvalidArgument, "the attempt was already decided");
  // The deadline is checked here as well, in case the attempt ran out while it sat with its owner.
  // The deadline itself is already too late: with deadline 5000, a now of 5000 expires it.
  if (auto ep = s_->ep.lock(); ep && !s_->decided && ep->now() >= s_->deadline) ep->expire_attempts();
  // Tested before decided, so that a late caller hears of the timeout and not of a decision it
  // never made.
  if (s_->expired) co_return make_error(Errc::TimedOut, "the attempt passed its handshake deadline");
  if (s_->decided) co_return make_error(Errc::InvalidArgument, "the attempt was already decided");
  // Decided before the remaining checks, so the destructor will not refuse any more; the failure
  // paths below that should answer the client send the refusal themselves.
  auto ep = decide(*s_);
  if (!ep || ep->closed) co_return make_error(Errc::EndpointClosed);
  if (!ep->config.server) {
    ep->send_refusal(s_->remote, s_->hd);
    co_return make_error(Errc::Refused, "this endpoint accepts no connections");
  }
  // The endpoint's configuration outlives its connections, which hold the endpoint.
  auto c = std::make_shared<ConnectionCore>(
      ep, Side::Server, std::shared_ptr<const TransportConfig>(ep, &ep->config.server->transport));
  if (auto r = c->init_server(*s_); !r) {
    ep->remove(c.get());
    ep->send_refusal(s_->remote, s_->hd);
    co_return std::move(r).error();
  }
  ep->connections[c->stable_id()] = c;
  // Replays the datagram that opened the attempt, now that init_server has set up the transport to
  // read it.
  c->on_packet(s_->remote, s_->ecn, s_->packet, ep->now());
  s_->packet.clear();
  // clear() alone keeps the capacity, and s_ may live as long as the handshake is awaited.
  s_->packet.shrink_to_fit();
  auto handshake = ConnectionCore::established(std::move(c));
  co_return co_await std::move(handshake);
}

}  // namespace quic
