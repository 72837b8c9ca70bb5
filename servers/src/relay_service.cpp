#include "servers/relay_service.hpp"

#include <list>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "diagnostics/log.hpp"
#include "encoding/text.hpp"
#include "pellok_http/tcp_stream.hpp"
#include "pellok_http/tls_stream.hpp"
#include "runtime/time.hpp"
#include "runtime/until.hpp"
#include "servers/connections_per_address.hpp"
#include "servers/heap_trim.hpp"
#include "servers/http_reader.hpp"
#include "servers/pending_table.hpp"
#include "servers/server_log.hpp"

namespace servers {

namespace {

namespace asio = boost::asio;
namespace ws = pellok_relay::ws;
namespace protos = pellok_relay::protos;
using asio::ip::tcp;

// How a connection line names a key: its first five bytes, as the rest of the system does.
std::string short_key(const RelayHub::Key& key) {
  return encoding::hex_encode(std::span(key).first<5>());
}

runtime::Awaitable<void> answer(pellok_http::ByteStream& stream, unsigned status,
                                const std::vector<std::string>& headers = {}) {
  (void)co_await write_empty_answer(stream, status, headers);
}

}  // namespace

struct RelayService::Listener {
  tcp::acceptor acceptor;
  std::shared_ptr<const tls::X509ServerCredentials> tls;
};

struct RelayService::State {
  State(asio::io_context& context, RelaySettings s, std::shared_ptr<RelayAdmission> a)
      : io(context),
        settings(std::move(s)),
        admission(a ? std::move(a) : std::make_shared<RelayAdmission>(settings.token)),
        hub(context.get_executor(),
            RelayHub::Bounds{settings.queue,
                             {settings.queue_bytes, settings.address_bytes, settings.all_bytes},
                             settings.write_limit},
            [this] { trim.soon(); }),
        pending(settings.pending),
        per_address(settings.per_address),
        lines(settings.logged_connections),
        trim(context, std::chrono::seconds(1)) {}

  asio::io_context& io;
  RelaySettings settings;
  std::shared_ptr<RelayAdmission> admission;
  RelayHub hub;
  PendingTable pending;
  ConnectionsPerAddress per_address;
  std::list<Listener> listeners;
  std::optional<QadServer> qad;
  std::uint64_t accepted = 0;
  std::uint64_t authenticated = 0;
  Failures failures;
  FailureCounts failed;  // the same, by kind, since the last totals
  LineBudget lines;      // connections logged one by one, each period
  // What a relay connection held (up to its queue's bound) is given back to the system soon
  // after it ends, and what its buffers kept soon after it went idle, else the relay would stay
  // at its peak after a burst.
  HeapTrim trim;

  // One more connection that failed before authentication, as `what` says.
  void fail(std::uint64_t Failures::*field, std::string_view what) {
    ++(failures.*field);
    failed.count(what);
  }

  [[nodiscard]] Figures figures() const {
    Figures f;
    f.accepted = accepted;
    f.authenticated = authenticated;
    f.relay = hub.figures();
    f.addresses = per_address.addresses();
    f.pending = pending.size();
    f.heard = pending.spoken();
    if (qad) f.qad = qad->figures();
    f.failures = failures;
    return f;
  }

  [[nodiscard]] std::string totals_line() const {
    const auto f = figures();
    return fmt::format(
        "totals: {} relay connections from {} address{}, {} pending, {} bytes forwarded in {} frames ({} dropped), "
        "{} address-discovery connections open ({} answered, {} closed for newer ones), {} connections accepted and {} "
        "authenticated since start, {} resident",
        f.relay.connections, f.addresses, f.addresses == 1 ? "" : "es", f.pending, f.relay.forwarded_bytes, f.relay.forwarded_frames,
        f.relay.dropped, f.qad.open, f.qad.accepted, f.qad.gave_way, f.accepted, f.authenticated, resident_text());
  }
};

RelayService::RelayService(asio::io_context& io, RelaySettings settings, std::shared_ptr<RelayAdmission> admission)
    : state_(std::make_shared<State>(io, std::move(settings), std::move(admission))) {}

RelayService::~RelayService() {
  // Connections' coroutines may outlive this until the io_context goes; listening and address
  // discovery end here.
  for (auto& l : state_->listeners) {
    boost::system::error_code ignored;
    l.acceptor.close(ignored);
  }
  state_->qad.reset();
}

std::uint16_t RelayService::listen(const tcp::endpoint& endpoint, std::shared_ptr<const tls::X509ServerCredentials> tls) {
  // The acceptor opens before the listener is kept: an endpoint it cannot have leaves nothing.
  auto& l = state_->listeners.emplace_back(Listener{tcp::acceptor(state_->io, endpoint), std::move(tls)});
  asio::co_spawn(state_->io, accept_loop(state_, &l), asio::detached);
  return l.acceptor.local_endpoint().port();
}

std::uint16_t RelayService::listen_qad(const asio::ip::address& address, std::uint16_t port,
                                       std::shared_ptr<const tls::X509ServerCredentials> credentials) {
  state_->qad.emplace(state_->io, address, std::move(credentials), port, state_->settings.qad);
  state_->qad->start();
  return state_->qad->port();
}

void RelayService::start_totals() {
  auto state = state_;
  const auto every = state->settings.totals_every;
  report_every(state->io, every, [state, every] {
    relay_log().info("{}", state->totals_line());
    const auto failed = state->failed.take();
    const auto held_back = state->lines.next_period();
    if (!failed.empty() || held_back != 0) {
      relay_log().info(
          "in the last {}: connections that ended before authentication: {}; connections not logged one "
          "by one: {}",
          describe_duration(every), failed.empty() ? "none" : failed, held_back);
    }
  });
}

RelayService::Figures RelayService::figures() const {
  return state_->figures();
}

RelayHub& RelayService::hub() {
  return state_->hub;
}

std::string RelayService::totals_line() const {
  return state_->totals_line();
}

runtime::Awaitable<void> RelayService::accept_loop(std::shared_ptr<State> state, Listener* listener) {
  for (;;) {
    auto [ec, socket] = co_await listener->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !listener->acceptor.is_open()) co_return;
      // Out of descriptors or memory: the listening socket still works once some are back.
      state->fail(&Failures::accept, "accept failed");
      co_await runtime::sleep(std::chrono::milliseconds(50));
      continue;
    }
    ++state->accepted;
    // Cancelling this token ends the connection wherever it is (when it must give way).
    runtime::CancellationToken way_out;
    runtime::spawn<void>(state->io.get_executor(), serve(state, std::move(socket), listener->tls, way_out), way_out)
        .detach();
  }
}

runtime::Awaitable<void> RelayService::serve(std::shared_ptr<State> state, tcp::socket socket,
                                             std::shared_ptr<const tls::X509ServerCredentials> tls_credentials,
                                             runtime::CancellationToken way_out) {
  auto& s = *state;
  boost::system::error_code gone;
  const auto peer = socket.remote_endpoint(gone);
  if (gone) {
    s.fail(&Failures::left, "the client left before its request");
    co_return;
  }
  // The socket stays in this frame, unread, until the connection is heard; the ticket (made
  // after it) leaves first. The state outlives the entry: this frame holds both.
  auto ticket = s.pending.enter(socket.native_handle(), [&s, way_out] {
    s.fail(&Failures::gave_way, "gave way to a newer connection");
    way_out.cancel();
  });
  co_await s.admission->reading_allowed();
  // Every client speaks first (a TLS hello, an HTTP request): until it does it is silent.
  auto spoke = co_await runtime::within(
      s.settings.step, [](tcp::socket& sock) -> runtime::Awaitable<boost::system::error_code> {
        auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        co_return ec;
      }(socket));
  if (!spoke) {
    s.fail(&Failures::step, "step took too long");
    co_return;
  }
  ticket.heard();
  auto adopted = pellok_http::TcpStream::adopt(std::move(socket));
  if (*spoke || !adopted) {
    s.fail(&Failures::left, "the client left before its request");
    co_return;
  }
  std::unique_ptr<pellok_http::ByteStream> stream = std::move(*adopted);
  pellok_http::TlsStream* tls = nullptr;
  if (tls_credentials) {
    auto accepting = pellok_http::TlsStream::accept(std::move(stream), tls_credentials);
    auto secured = co_await runtime::within(s.settings.step, std::move(accepting));
    if (!secured || !*secured) {
      secured ? s.fail(&Failures::tls, "TLS handshake failed") : s.fail(&Failures::step, "step took too long");
      co_return;
    }
    tls = secured->value().get();
    stream = std::move(secured->value());
  }
  // The relay takes no request body: only the head is read, and what follows it is the
  // WebSocket's.
  RequestReader reader(HttpLimits{.head = HttpLimits{}.head, .body = 0});
  auto read = co_await runtime::within(s.settings.step, reader.read_head(*stream));
  if (!read) {
    s.fail(&Failures::step, "step took too long");
    co_return;
  }
  if (*read == ReadEnd::Closed) {
    s.fail(&Failures::left, "the client left before its request");
    co_return;
  }
  if (*read != ReadEnd::Read) {
    s.fail(&Failures::no_http, "no HTTP request that reads");
    if (const auto status = refusal_status(*read)) co_await answer(*stream, *status);
    co_return;
  }
  auto head = reader.take_request();
  const std::string path = head.target.substr(0, head.target.find('?'));
  if (head.method == "GET" && path == "/ping") co_return co_await answer(*stream, 200);
  if (head.method == "GET" && path == "/generate_204") {
    std::vector<std::string> extra;
    if (auto challenge = head.header("x-pellok-challenge")) extra.push_back("x-pellok-response: response " + *challenge);
    co_return co_await answer(*stream, 204, extra);
  }
  if (path != "/relay") co_return co_await answer(*stream, 404);

  auto upgrade = s.admission->answer(head);
  if (upgrade.status != 101) {
    s.fail(&Failures::refused, "upgrade refused");
    co_return (void)co_await write_upgrade_answer(*stream, head, upgrade);
  }
  auto slot = s.per_address.take(peer.address());
  if (!slot) {
    s.fail(&Failures::per_address, "over the bound per address");
    const UpgradeAnswer too_many{429, upgrade.version, std::nullopt};
    co_return (void)co_await write_upgrade_answer(*stream, head, too_many);
  }
  const bool switched = co_await write_upgrade_answer(*stream, head, upgrade);
  if (!switched) co_return;
  ws::WebSocketSettings limits;
  limits.max_message_size = protos::kMaxPacketSize;
  auto socket_ws = std::make_unique<ws::WebSocket>(s.admission->relay_stream(std::move(stream)),
                                                   reader.take_leftover(), ws::Role::Server, limits);
  auto who = co_await runtime::within(s.settings.step, s.admission->authenticate(*socket_ws, head, tls));
  if (!who || !*who) {
    who ? s.fail(&Failures::auth, "authentication failed") : s.fail(&Failures::step, "step took too long");
    co_return;
  }
  ticket.done();
  co_await relay(std::move(state), std::move(socket_ws), **who, peer.address());
}

runtime::Awaitable<void> RelayService::relay(std::shared_ptr<State> state,
                                             std::unique_ptr<ws::WebSocket> socket, RelayHub::Key key,
                                             asio::ip::address from) {
  ++state->authenticated;
  const auto start = runtime::current_clock().now();
  // Both lines of a connection, or neither.
  const bool logged = state->lines.allow();
  if (logged) relay_log().info("relay connection {} authenticated", short_key(key));
  // Named before it is awaited: g++ 12 destroys a temporary in a co_await expression twice
  // (docs/compiler-notes.md).
  RelayHub::Confirm confirm = [admission = state->admission](ws::WebSocket& s) { return admission->confirm(s); };
  auto relaying = state->hub.run(std::move(socket), key, from, std::move(confirm));
  const auto ending = co_await std::move(relaying);
  state->trim.soon();
  if (logged) {
    relay_log().info("relay connection {} ended after {}: {} bytes in, {} bytes out; {}", short_key(key),
                     describe_duration(runtime::current_clock().now() - start), ending.bytes_in,
                     ending.bytes_out, RelayHub::describe(ending.end));
  }
}

}  // namespace servers
