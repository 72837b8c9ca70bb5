/*
 * Serves one session stream from its fixed-size request to the end of its forwarding. The request
 * is read within a deadline, its proof and admission are checked, the connection is bound to one
 * group, and that group is reported to the connection's task before the port and rate checks. A
 * stream without flows is pumped to a loopback TCP connection; one with flows gets a one-byte
 * answer first, then its stream and the connection's datagrams are forwarded side by side.
 * Handlers of one connection share its group and media claim, while the rate limiters belong to a
 * group across all its connections.
 */
#include "host_session.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admission.hpp"
#include "engine_core.hpp"
#include "labels.hpp"
#include "runtime/errors.hpp"
#include "runtime/join_set.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "runtime/until.hpp"
#include "session_request.hpp"

namespace ambrel_core::host {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
// Errors come back as the first element of a tuple instead of being thrown, which is why
// connect_local looks at std::get<0>.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::uint64_t wall_seconds(runtime::Clock& clock) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool contains(const Ports& ports, std::uint16_t port) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// A local stream connection of any family as the pump takes it.
forward::LocalStream as_local(ip::tcp::socket socket) {
  // Family and executor are read first, because release() takes the descriptor away from the
  // socket.
  const auto endpoint = socket.local_endpoint();
  const auto protocol = asio::generic::stream_protocol(endpoint.protocol().family(), IPPROTO_TCP);
  auto executor = socket.get_executor();
  return forward::LocalStream(executor, protocol, socket.release());
}

// Connects to `to` (from `from` when given), for at most kStreamLimit.
Awaitable<std::optional<forward::LocalStream>> connect_local(std::optional<ip::tcp::endpoint> from,
                                                            ip::tcp::endpoint to, runtime::Clock& clock) {
  auto executor = co_await asio::this_coro::executor;
  ip::tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(to.protocol(), ec);
  if (!ec && from) socket.bind(*from, ec);
  if (ec) co_return std::nullopt;
  // No value means the time ran out; a value whose error code is set means the connection failed.
  // Both end as nullopt.
  auto connected = co_await runtime::within(kStreamLimit, socket.async_connect(to, kTuple), clock);
  if (!connected || std::get<0>(*connected)) co_return std::nullopt;
  // What the peer sends goes to the service as it arrives. With the system's coalescing of
  // small writes, the rest of a message that came in two packets would wait for the service
  // to acknowledge the first part, which a service that answers whole messages delays by
  // 40 ms or more. A failure leaves the coalescing on and the session working.
  socket.set_option(ip::tcp::no_delay(true), ec);
  co_return as_local(std::move(socket));
}

// This machine's own IPv4 address: the source a route to a documentation
// address would use (no datagram is sent).
std::optional<ip::address_v4> own_ipv4(asio::any_io_executor executor) {
  ip::udp::socket probe(executor);
  boost::system::error_code ec;
  probe.open(ip::udp::v4(), ec);
  if (!ec) probe.bind(ip::udp::endpoint(ip::address_v4::any(), 0), ec);
  // Connecting a UDP socket makes the system pick a route and with it the local address read back
  // below. Without a route this fails and there is no address to give.
  if (!ec) probe.connect(ip::udp::endpoint(ip::make_address_v4("192.0.2.1"), 9), ec);
  if (ec) return std::nullopt;
  const auto local = probe.local_endpoint(ec);
  if (ec || !local.address().is_v4()) return std::nullopt;
  const auto v4 = local.address().to_v4();
  if (v4.is_unspecified() || v4.to_bytes()[0] == 127) return std::nullopt;
  return v4;
}

struct MediaSockets {
  // The position is the flow number: entry i belongs to the media port plus i.
  std::vector<media::FlowSocket> flows;
  forward::LocalStream stream;
};

Awaitable<std::optional<MediaSockets>> set_up_media(ConnectionValues& values, const control::ServeContext& ctx,
                                                   const session::SessionRequest& request, runtime::Clock& clock) {
  if (!ctx.media_port || request.port != *ctx.media_port) co_return std::nullopt;
  if (request.flows > 3) co_return std::nullopt;
  // Claimed after the checks on the request, so a wrong port or flow count does not use up the
  // connection's one media session; a failure further down does not give the claim back.
  if (!values.claim_media()) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  const auto own = own_ipv4(executor);
  if (!own) co_return std::nullopt;
  std::vector<media::FlowSocket> flows;
  for (std::uint32_t i = 0; i < request.flows; ++i) {
    // With media port 47000 and three flows the ports are 47000, 47001 and 47002. The sum has 32
    // bits so that 65534 + 2 is seen as 65536 and refused, where 16 bits would wrap to 0.
    const std::uint32_t port = *ctx.media_port + i;
    if (port > 65535) co_return std::nullopt;
    ip::udp::socket flow(executor);
    boost::system::error_code ec;
    flow.open(ip::udp::v4(), ec);
    if (!ec) flow.bind(ip::udp::endpoint(ip::address_v4::loopback(), static_cast<std::uint16_t>(port)), ec);
    // A connected UDP socket receives only what comes from this address and port, so datagrams of
    // other local programs stay out of the flow.
    if (!ec) flow.connect(ip::udp::endpoint(*own, static_cast<std::uint16_t>(port)), ec);
    if (!ec) flow.non_blocking(true, ec);
    if (ec) co_return std::nullopt;
    flows.emplace_back(executor, asio::generic::datagram_protocol(AF_INET, IPPROTO_UDP), flow.release());
  }
  // Comes from loopback like the flows, so the service sees the same source address for the stream
  // and the datagrams; port 0 lets the system choose a free one.
  auto stream = co_await connect_local(ip::tcp::endpoint(ip::address_v4::loopback(), 0),
                                       ip::tcp::endpoint(*own, *ctx.media_port), clock);
  if (!stream) co_return std::nullopt;
  co_return MediaSockets{std::move(flows), std::move(*stream)};
}

Awaitable<void> relay(std::shared_ptr<media::DatagramLink> link, std::vector<media::FlowSocket> sockets,
                      runtime::Clock& clock) {
  // The senders and the receiver work on the same sockets, so they share ownership of the one
  // vector. The relay lasts as long as receive_datagrams does.
  auto flows = std::make_shared<std::vector<media::FlowSocket>>(std::move(sockets));
  auto executor = co_await asio::this_coro::executor;
  runtime::JoinSet<void> senders;  // dropping it stops every sender
  for (std::size_t i = 0; i < flows->size(); ++i)
    senders.spawn(executor, media::pump_datagrams(link, flows, static_cast<std::uint8_t>(i), clock));
  co_await media::receive_datagrams(link, flows);
}

}  // namespace

// An empty result means go on. After A has claimed, A again gives nothing, while B gives back A,
// which serve_session takes as a refusal. The lock makes one of two simultaneous first claims win.
std::optional<Key> ConnectionValues::claim_group(const Key& g) {
  std::lock_guard lock(group_mutex);
  if (!group) {
    group = g;
    return std::nullopt;
  }
  if (*group == g) return std::nullopt;
  return group;
}

bool session_allowed(control::ServeContext& ctx, const Key& group) {
  std::lock_guard lock(ctx.session_limiters_mutex);
  // Read under the lock, so the times reach a bucket in order.
  const auto now = ctx.clock->now();
  auto it = ctx.session_limiters.find(group);
  if (it == ctx.session_limiters.end())
    it = ctx.session_limiters.emplace(group, std::make_unique<TokenBucket>(kSessionsPerMinute, now)).first;
  return it->second->take(now);
}

Awaitable<void> serve_session(std::unique_ptr<SessionStream> stream, std::shared_ptr<PeerConnection> connection,
                              std::shared_ptr<ConnectionValues> values, std::shared_ptr<control::ServeContext> ctx,
                              runtime::Instant deadline) {
  auto& clock = *ctx->clock;
  std::array<std::uint8_t, session::SessionRequest::kSize> bytes{};
  auto read = co_await runtime::until(deadline, stream->read_exact(bytes), clock);
  // A late, short or failed request ends this stream only; the connection is left open.
  if (!read || !*read) co_return;
  const auto request = *session::SessionRequest::decode(bytes);
  const std::uint64_t now = wall_seconds(clock);

  // The proof is checked whoever the group is, so that the time a refusal
  // takes does not tell a known group from a stranger's key.
  const auto proof = request.proof();
  const bool proved =
      admission::verify(proof, *connection, admission::label(admission::Kind::Session), ctx->core->public_key, {});
  const auto admitted = ctx->core->state()->admission(request.group_key, now);
  // An unknown group and a bad proof get the same answer, so the peer cannot tell which of the two
  // it was.
  if (!admitted || !proved) {
    connection->close(session::kNotAdmitted.code, session::kNotAdmitted.reason);
    co_return;
  }
  // Claimed only after the proof, so a request that fails it cannot bind the connection to a
  // group.
  if (values->claim_group(request.group_key)) {
    connection->close(session::kOneGroupPerConnection.code, session::kOneGroupPerConnection.reason);
    co_return;
  }
  const bool owner = admitted->kind == Admission::Kind::Owner;
  // An owner may reach every served port, a guest only those also on its own list. With 22 and 80
  // served and a guest list of 22 and 5000, the guest gets 22 alone.
  const bool port_ok = contains(ctx->served_ports, request.port) && (owner || contains(admitted->ports, request.port));
  // Evaluated whatever port_ok says, so a guest's request for a refused port costs a token too.
  const bool rate_ok = owner || session_allowed(*ctx, request.group_key);
  try {
    // Reported before the refusal below: the group is proved and admitted, so the connection stops
    // waiting even if this stream goes no further.
    co_await values->admitted.send(request.group_key);
  } catch (const boost::system::system_error& e) {
    // A closed channel: the connection's task is gone and the report has
    // nobody to go to. Anything else (a cancellation) goes on.
    if (e.code() != runtime::RuntimeErrc::Closed) throw;
  }
  if (!port_ok || !rate_ok) co_return;

  if (request.flows == 0) {
    auto local =
        co_await connect_local(std::nullopt, ip::tcp::endpoint(ip::address_v4::loopback(), request.port), clock);
    if (!local) co_return;
    // Made only once the local service has accepted, and held until the pump returns.
    SessionRegistration registration(ctx->core, request.group_key, request.port, owner);
    co_await forward::pump(std::move(stream), std::move(*local), clock);
    co_return;
  }

  // Everything is set up before the answer, so kMediaReady is sent only when the sockets exist.
  // After a failure the answer still goes out, and then the stream ends.
  auto sockets = co_await set_up_media(*values, *ctx, request, clock);
  const std::array<std::uint8_t, 1> answer{sockets ? kMediaReady : kMediaUnavailable};
  auto answered = co_await runtime::within(kStreamLimit, stream->send(answer), clock);
  if (!sockets || !answered || !*answered) co_return;
  SessionRegistration registration(ctx->core, request.group_key, request.port, owner);
  // Stream and datagrams make up one session: whichever side finishes first ends the other.
  co_await runtime::select_random(forward::pump(std::move(stream), std::move(sockets->stream), clock),
                                  relay(connection->datagrams(), std::move(sockets->flows), clock));
}

}  // namespace ambrel_core::host
