/*
 * Sets up a QUIC server and client in one io_context so that a test can drive both from a single
 * thread. start() must come first, since it creates the endpoints that connect() and
 * server_address() dereference. connect() runs the dial and the accept side by side and hands back
 * both results, while settle() drives the loop until a condition holds. RawPeer stands apart from
 * the endpoints and exchanges bare datagrams with them.
 */
#include "harness.hpp"

#include <utility>

namespace quic::test {

// The key is a run of consecutive bytes from the seed, modulo 256, so the same seed gives the same
// identity in every run: seed 1 gives 1, 2, 3 and so on.
Identity identity(std::uint8_t seed) {
  Identity id;
  for (std::size_t i = 0; i < id.secret_key.size(); ++i)
    id.secret_key[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

Verifier accept_key(std::array<std::uint8_t, 32> key, std::optional<std::string> name) {
  return [key, name](std::string_view server_name, std::span<const std::uint8_t> der) {
    // Without a name any server name passes and the key alone decides; start() uses it that way to
    // check clients.
    if (name && server_name != *name) return false;
    // A key that does not parse leaves k empty, which rejects the peer before the dereference.
    auto k = tls::ed25519_from_spki(der);
    return k && *k == key;
  };
}

Verifier accept_any() {
  return [](std::string_view, std::span<const std::uint8_t>) { return true; };
}

void Peers::start(std::unique_ptr<DatagramSocket> server_sock, std::unique_ptr<DatagramSocket> client_sock,
                  TransportConfig server_transport) {
  // A null socket means a default one: kLoopback has port 0, so the system picks a free port and
  // parallel tests do not collide.
  if (!server_sock) server_sock = std::move(UdpSocket::bind(ioc.get_executor(), kLoopback).value());
  if (!client_sock) client_sock = std::move(UdpSocket::bind(ioc.get_executor(), kLoopback).value());
  EndpointConfig sc;
  sc.identity = server_id;
  sc.server = ServerConfig{};
  sc.server->alpn_protocols = alpns;
  // With admitted set to some other identity, the verifier expects that key and turns down the one
  // the client presents.
  sc.server->client_verifier = accept_key(admitted.value_or(client_id).public_key());
  sc.server->transport = server_transport;
  sc.clock = clock;
  // Runs after the defaults are filled in, so the hook can override each of them.
  if (server_setup) server_setup(sc);
  server.emplace(std::move(Endpoint::create(ioc.get_executor(), std::move(server_sock), sc).value()));
  EndpointConfig cc;
  cc.identity = client_id;
  cc.clock = clock;
  client.emplace(std::move(Endpoint::create(ioc.get_executor(), std::move(client_sock), cc).value()));
}

ConnectOptions Peers::options(std::string alpn) {
  ConnectOptions o;
  o.server_name = "server.test";
  o.alpn_protocols = {alpn};
  o.verifier = accept_key(server_id.public_key(), "server.test");
  return o;
}

Address Peers::server_address() {
  return *server->local_address();
}

boost::asio::awaitable<std::pair<diagnostics::Result<Connection>, diagnostics::Result<Connection>>> Peers::connect(
    ConnectOptions o) {
  struct Accepted {
    std::optional<diagnostics::Result<Connection>> result;
    bool done = false;
  };
  // Shared with the detached acceptor, which can outlive this coroutine when the wait below gives
  // up.
  auto state = std::make_shared<Accepted>();
  // Captures nothing and takes its state as parameters, because the coroutine frame copies
  // parameters but not the captures of a lambda object.
  auto acceptor = [](Endpoint ep, std::shared_ptr<Accepted> st) -> boost::asio::awaitable<void> {
    auto in = co_await ep.accept();
    if (!in) {
      st->result.emplace(make_error(Errc::EndpointClosed));
    } else {
      st->result.emplace(co_await in->accept());
    }
    st->done = true;
  };
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, acceptor(*server, state), boost::asio::detached);
  // On a manual clock, time moves a millisecond per real millisecond while the handshake
  // runs (pacing and acknowledgement timers need it).
  auto ticking = std::make_shared<bool>(clock != nullptr);
  if (clock) {
    auto ticker = [](runtime::ManualClock* mc, std::shared_ptr<bool> on) -> boost::asio::awaitable<void> {
      boost::asio::steady_timer tt(co_await boost::asio::this_coro::executor);
      // Ends when connect() clears the flag, or after 5000 steps, which is five seconds of manual
      // time.
      for (int i = 0; i < 5000 && *on; ++i) {
        mc->advance(std::chrono::milliseconds(1));
        tt.expires_after(std::chrono::milliseconds(1));
        co_await tt.async_wait(boost::asio::use_awaitable);
      }
    };
    boost::asio::co_spawn(ex, ticker(clock, ticking), boost::asio::detached);
  }
  // The argument of value_or is evaluated even when dial_to is set, so the server must exist and
  // have an address either way.
  auto dialed = co_await client->connect(dial_to.value_or(server_address()), std::move(o));
  boost::asio::steady_timer t(ex);
  // The dial can finish before the server's accept does; this allows at least two more seconds of
  // real time for it.
  for (int i = 0; i < 2000 && !state->done; ++i) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  *ticking = false;
  if (!state->result) state->result.emplace(make_error(Errc::Internal, "accept did not finish"));
  co_return std::make_pair(std::move(dialed), std::move(*state->result));
}

// The condition is tested before the deadline, so one that already holds succeeds even with a zero
// limit. The limit counts real time, whatever the manual clock says.
bool Peers::settle(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    coroutine_harness::drive_for(ioc, std::chrono::milliseconds(2));
  }
  return true;
}

Peers::~Peers() {
  // The endpoints go first, then the loop runs for up to two seconds so that the work they leave
  // behind can finish. Without restart() a loop that had stopped would return from run_for at
  // once.
  client.reset();
  server.reset();
  ioc.restart();
  ioc.run_for(std::chrono::seconds(2));
}

RawPeer::RawPeer(boost::asio::io_context& ioc)
    : sock(ioc, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
  // drain() relies on this: with nothing queued, receive_from fails instead of blocking the test.
  sock.non_blocking(true);
}

void RawPeer::send(const Address& to, std::span<const std::uint8_t> data) {
  boost::system::error_code ec;
  sock.send_to(boost::asio::buffer(data.data(), data.size()), unmap(to), 0, ec);
}

Address RawPeer::address() const {
  return to_ipv6(sock.local_endpoint());
}

std::vector<std::vector<std::uint8_t>> RawPeer::drain() {
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < 1000; ++i) {
    // Larger than any UDP payload over IPv4 (65,507 bytes), so no datagram is cut short.
    std::vector<std::uint8_t> buf(65536);
    boost::asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    auto n = sock.receive_from(boost::asio::buffer(buf), from, 0, ec);
    if (ec) break;
    buf.resize(n);
    out.push_back(std::move(buf));
  }
  return out;
}

}  // namespace quic::test
