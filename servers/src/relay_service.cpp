#include "servers/relay_service.hpp"

#include <algorithm>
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
#include "servers/pending_table.hpp"
#include "servers/process_figures.hpp"
#include "servers/request_head.hpp"

namespace servers {

namespace {

namespace asio = boost::asio;
namespace ws = pellok_relay::ws;
namespace protos = pellok_relay::protos;
using asio::ip::tcp;

const diagnostics::Logger& logger() {
  static const diagnostics::Logger log{"com.brevanolt.kestrune", "RelayServer"};
  return log;
}

// How a connection line names a key: its first five bytes, as the rest of the system does.
std::string short_key(const RelayHub::Key& key) {
  return encoding::hex_encode(std::span(key).first<5>());
}

std::string describe_duration(runtime::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 60'000) return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000.0);
  const auto s = ms / 1000;
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  return fmt::format("{} h {} min", s / 3600, (s / 60) % 60);
}

// At most so many lines a minute; the rest are counted.
class LineBudget {
 public:
  explicit LineBudget(std::size_t per_minute) : per_minute_(per_minute) {}
  // Whether `lines` more may be written at `now`.
  bool take(runtime::Instant now, std::size_t lines) {
    if (now - window_ >= std::chrono::minutes(1)) {
      window_ = now;
      used_ = 0;
    }
    if (used_ + lines > per_minute_) {
      left_out_ += lines;
      return false;
    }
    used_ += lines;
    return true;
  }
  [[nodiscard]] std::uint64_t left_out() const noexcept { return left_out_; }

 private:
  std::size_t per_minute_;
  runtime::Instant window_{};
  std::size_t used_ = 0;
  std::uint64_t left_out_ = 0;
};

runtime::Awaitable<void> answer(pellok_http::ByteStream& stream, unsigned status,
                                const std::vector<std::string>& headers = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  out += "content-length: 0\r\n\r\n";
  (void)co_await stream.write_one(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
  (void)co_await stream.shutdown();
}

}  // namespace

RelayService::Failures operator-(const RelayService::Failures& a, const RelayService::Failures& b) {
  return {a.tls - b.tls,         a.step - b.step,       a.gave_way - b.gave_way, a.no_http - b.no_http,
          a.refused - b.refused, a.per_address - b.per_address, a.auth - b.auth, a.accept - b.accept};
}

std::uint64_t RelayService::Failures::total() const noexcept {
  return tls + step + gave_way + no_http + refused + per_address + auth + accept;
}

struct RelayService::Listener {
  tcp::acceptor acceptor;
  std::shared_ptr<const tls::X509ServerCredentials> tls;
};

struct RelayService::State {
  State(asio::io_context& context, RelaySettings s, std::shared_ptr<RelayAdmission> a)
      : io(context),
        settings(std::move(s)),
        admission(a ? std::move(a) : std::make_shared<RelayAdmission>(settings.token)),
        hub(context.get_executor(), settings.queue),
        pending(settings.pending),
        per_address(settings.per_address),
        lines(settings.lines_per_minute) {}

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
  Failures failures_logged;  // as the last totals said them
  std::uint64_t lines_left_out_logged = 0;
  runtime::Instant totals_logged{};
  LineBudget lines;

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
    f.failures.gave_way = pending.gave_way();
    f.lines_left_out = lines.left_out();
    return f;
  }

  [[nodiscard]] std::string totals_line() const {
    const auto f = figures();
    return fmt::format(
        "totals: {} relay connections from {} addresses, {} pending, {} bytes forwarded in {} frames ({} dropped), "
        "{} address-discovery connections open of {} answered, {} connections accepted and {} authenticated since "
        "start, {} KiB resident",
        f.relay.connections, f.addresses, f.pending, f.relay.forwarded_bytes, f.relay.forwarded_frames,
        f.relay.dropped, f.qad.open, f.qad.accepted, f.accepted, f.authenticated, resident_kib());
  }
};

RelayService::RelayService(asio::io_context& io, RelaySettings settings, std::shared_ptr<RelayAdmission> admission)
    : state_(std::make_shared<State>(io, std::move(settings), std::move(admission))) {
  state_->totals_logged = runtime::current_clock().now();
}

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
  auto& l = state_->listeners.emplace_back(Listener{tcp::acceptor(state_->io), std::move(tls)});
  try {
    l.acceptor = tcp::acceptor(state_->io, endpoint);
  } catch (...) {
    state_->listeners.pop_back();
    throw;
  }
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
  state_->totals_logged = runtime::current_clock().now();
  asio::co_spawn(state_->io, totals_loop(state_), asio::detached);
}

RelayService::Figures RelayService::figures() const {
  return state_->figures();
}

RelayHub& RelayService::hub() {
  return state_->hub;
}

QadServer* RelayService::qad() {
  return state_->qad ? &*state_->qad : nullptr;
}

std::string RelayService::totals_line() const {
  return state_->totals_line();
}

runtime::Awaitable<void> RelayService::totals_loop(std::shared_ptr<State> state) {
  for (;;) {
    co_await runtime::sleep(state->settings.totals_every);
    const auto now = runtime::current_clock().now();
    logger().info("{}", state->totals_line());
    const auto f = state->figures();
    const auto d = f.failures - state->failures_logged;
    const auto left_out = f.lines_left_out - state->lines_left_out_logged;
    if (d.total() != 0 || left_out != 0) {
      logger().info(
          "in the last {}: {} connections ended before authentication ({} TLS handshakes failed, {} steps took too "
          "long, {} gave way to newer ones, {} sent no HTTP request, {} upgrades refused, {} over the bound per "
          "address, {} authentications failed), {} accepts failed, {} connection lines left out",
          describe_duration(now - state->totals_logged), d.total() - d.accept, d.tls, d.step, d.gave_way, d.no_http,
          d.refused, d.per_address, d.auth, d.accept, left_out);
    }
    state->failures_logged = f.failures;
    state->lines_left_out_logged = f.lines_left_out;
    state->totals_logged = now;
  }
}

runtime::Awaitable<void> RelayService::accept_loop(std::shared_ptr<State> state, Listener* listener) {
  for (;;) {
    auto [ec, socket] = co_await listener->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !listener->acceptor.is_open()) co_return;
      // Out of descriptors or memory: the listening socket still works once some are back.
      ++state->failures.accept;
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
  if (gone) co_return;
  // The socket stays in this frame, unread, until the connection is heard; the ticket (made
  // after it) leaves first.
  auto ticket = s.pending.enter(socket.native_handle(), [way_out] { way_out.cancel(); });
  co_await s.admission->reading_allowed();
  // Every client speaks first (a TLS hello, an HTTP request): until it does it is silent.
  auto spoke = co_await runtime::within(
      s.settings.step, [](tcp::socket& sock) -> runtime::Awaitable<boost::system::error_code> {
        auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        co_return ec;
      }(socket));
  if (!spoke) {
    ++s.failures.step;
    co_return;
  }
  if (*spoke) co_return;
  ticket.heard();
  auto adopted = pellok_http::TcpStream::adopt(std::move(socket));
  if (!adopted) co_return;
  std::unique_ptr<pellok_http::ByteStream> stream = std::move(*adopted);
  pellok_http::TlsStream* tls = nullptr;
  if (tls_credentials) {
    auto secured = co_await runtime::within(s.settings.step,
                                            pellok_http::TlsStream::accept(std::move(stream), tls_credentials));
    if (!secured || !*secured) {
      ++(secured ? s.failures.tls : s.failures.step);
      co_return;
    }
    tls = secured->value().get();
    stream = std::move(secured->value());
  }
  auto read = co_await runtime::within(s.settings.step, read_request_head(*stream));
  if (!read || !*read) {
    ++(read ? s.failures.no_http : s.failures.step);
    co_return;
  }
  auto head = std::move(**read);
  const std::string path = head.path();
  if (head.method == "GET" && path == "/ping") co_return co_await answer(*stream, 200);
  if (head.method == "GET" && path == "/generate_204") {
    std::vector<std::string> extra;
    if (auto challenge = head.header("x-pellok-challenge")) extra.push_back("x-pellok-response: response " + *challenge);
    co_return co_await answer(*stream, 204, extra);
  }
  if (path != "/relay") co_return co_await answer(*stream, 404);

  auto upgrade = s.admission->answer(head);
  if (upgrade.status != 101) {
    ++s.failures.refused;
    co_return (void)co_await write_upgrade_answer(*stream, head, upgrade);
  }
  auto slot = s.per_address.take(peer.address());
  if (!slot) {
    ++s.failures.per_address;
    co_return (void)co_await write_upgrade_answer(*stream, head, UpgradeAnswer{429, upgrade.version, std::nullopt});
  }
  if (!co_await write_upgrade_answer(*stream, head, upgrade)) co_return;
  ws::WebSocketSettings limits;
  limits.max_message_size = protos::kMaxPacketSize;
  auto socket_ws = std::make_unique<ws::WebSocket>(s.admission->relay_stream(std::move(stream)),
                                                   std::move(head.leftover), ws::Role::Server, limits);
  auto who = co_await runtime::within(s.settings.step, s.admission->authenticate(*socket_ws, head, tls));
  if (!who || !*who) {
    ++(who ? s.failures.auth : s.failures.step);
    co_return;
  }
  ticket.done();
  co_await relay(std::move(state), std::move(socket_ws), **who);
}

runtime::Awaitable<void> RelayService::relay(std::shared_ptr<State> state, std::unique_ptr<ws::WebSocket> socket,
                                             RelayHub::Key key) {
  ++state->authenticated;
  const auto start = runtime::current_clock().now();
  // Both lines of a connection, or neither.
  const bool logged = state->lines.take(start, 2);
  if (logged) logger().info("relay connection {} authenticated", short_key(key));
  const auto outcome = co_await state->hub.run(std::move(socket), key);
  if (logged) {
    logger().info("relay connection {} ended after {}: {} bytes in, {} bytes out; {}", short_key(key),
                  describe_duration(runtime::current_clock().now() - start), outcome.bytes_in, outcome.bytes_out,
                  RelayHub::describe(outcome.end));
  }
}

}  // namespace servers
