// Dialling in two stages, and a client whose socket answers the dialled address from another.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "harness.hpp"
#include "wrapped_socket.hpp"

namespace quic::test {
namespace {

// Stands in front of a UDP socket the way a socket of several transports does: what is sent to
// `dialled` goes to `real`, and answers arrive with their real source.
class ForwardingSocket final : public WrappedSocket {
 public:
  // The shared address may still be empty here, because the test fills it in only once the server
  // is bound. The dialled address is kept in IPv6 form so that try_send can compare it with a
  // destination given in either form.
  ForwardingSocket(std::unique_ptr<DatagramSocket> inner, Address dialled, std::shared_ptr<Address> real)
      : WrappedSocket(std::move(inner)), dialled_(to_ipv6(dialled)), real_(std::move(real)) {}

  SendStatus try_send(const Transmit& t) override {
    // The caller's Transmit is const, so the destination is changed on a copy.
    Transmit out = t;
    // Both sides of the comparison are in IPv6 form. Any other destination passes through
    // unchanged.
    if (to_ipv6(t.destination) == dialled_) {
      // Read at each send, not at construction, so the real address must be written before the
      // first packet to the dialled one.
      out.destination = *real_;
      // Counted before the inner socket is asked, so a send it does not complete is counted too.
      ++forwarded;
    }
    return inner_->try_send(out);
  }

  std::uint64_t forwarded = 0;

 private:
  Address dialled_;
  std::shared_ptr<Address> real_;
};

// A unique local IPv6 address that only the forwarder gives a meaning: it swaps in the real
// address before the inner socket sees the packet.
const Address kDialled(boost::asio::ip::make_address("fd15:70a:510b::1"), 12345);

// Sends `n` bytes on a new stream of `from` and reads them back on `to`.
boost::asio::awaitable<bool> carries(Connection from, Connection to, std::size_t n) {
  // Writing, finishing and reading happen one after another in this coroutine, so `n` must be an
  // amount the stream takes before anyone reads it.
  auto opened = co_await from.open_bi();
  if (!opened) co_return false;
  std::vector<std::uint8_t> data(n);
  // The pattern repeats only after 256 bytes, since 7 is odd: byte 36 is 252 and byte 37 wraps to
  // 3. Most misplaced or lost pieces therefore show up in the comparison.
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  auto written = co_await opened->send.write_all(data);
  if (!written || !opened->send.finish()) co_return false;
  auto accepted = co_await to.accept_bi();
  if (!accepted) co_return false;
  std::vector<std::uint8_t> got(n);
  auto read = co_await accepted->recv.read_exact(got);
  // Exactly `n` bytes are compared; the end of the stream is not checked.
  co_return read && got == data;
}

struct ForwardingCase {
  const char* name;
  std::uint32_t max_paths;  // 0: without the path extensions
};

class DialThroughForwarder : public ::testing::TestWithParam<ForwardingCase> {};

TEST_P(DialThroughForwarder, HandshakeAndTrafficAnsweredFromTheRealAddress) {
  Peers p;
  TransportConfig transport;
  transport.paths.max_concurrent_paths = GetParam().max_paths;
  // Empty for now: the server's port is known only after start(), and the forwarder needs this
  // pointer before that.
  auto real = std::make_shared<Address>();
  auto inner = std::move(UdpSocket::bind(p.ioc.get_executor(), kLoopback).value());
  auto forwarding = std::make_unique<ForwardingSocket>(std::move(inner), kDialled, real);
  // Taken before ownership moves into start(), to read the counter at the end; it is valid only
  // while the endpoint keeps the socket.
  auto* forwarder = forwarding.get();
  p.start(nullptr, std::move(forwarding), transport);
  *real = p.server_address();
  p.dial_to = kDialled;
  auto options = p.options();
  // The same path limit goes to start() and to the dial, so both see one setting.
  options.transport = transport;
  auto [client, server] = drive(p.ioc, p.connect(options));
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE(server) << server.error().to_string();
  // The connection goes on reporting the address that was dialled, although the answers carry the
  // real one as their source.
  EXPECT_EQ(client->remote_address(), to_ipv6(kDialled));
  EXPECT_EQ(client->peer_public_key(), p.server_id.public_key());
  EXPECT_TRUE(drive(p.ioc, carries(*client, *server, 300'000)));
  EXPECT_TRUE(drive(p.ioc, carries(*server, *client, 300'000)));
  // Without this the test could pass with the redirect never used.
  EXPECT_GT(forwarder->forwarded, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DialThroughForwarder,
                         ::testing::Values(ForwardingCase{"WithPaths", 8}, ForwardingCase{"WithoutPaths", 0}),
                         [](const ::testing::TestParamInfo<ForwardingCase>& p) { return std::string(p.param.name); });

TEST(Dial, StartingIsRefusedAtOnceWithoutSendingAnything) {
  struct Case {
    const char* name;
    std::function<void(Peers&)> setup;
    Address to;
    Errc want;
  };
  // Nothing has to listen here, as the closed endpoint must refuse before it sends.
  const Address nowhere(boost::asio::ip::make_address("127.0.0.1"), 9);
  const std::vector<Case> cases = {
      {"port 0", [](Peers&) {}, Address(boost::asio::ip::make_address("127.0.0.1"), 0), Errc::InvalidArgument},
      {"closed endpoint", [](Peers& p) { p.client->close(0, ""); }, nowhere, Errc::EndpointClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peers p;
    p.start();
    // Runs after start(), because closing the client needs an endpoint that exists.
    c.setup(p);
    auto started = p.client->start_connect(c.to, p.options());
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().is(c.want)) << started.error().to_string();
    // A refused start must leave no half-made connection behind.
    EXPECT_EQ(p.client->connection_count(), 0u);
  }
}

TEST(Dial, StartThenWaitGivesTheConnectionOnce) {
  Peers p;
  p.start();
  auto task = [&]() -> boost::asio::awaitable<std::pair<diagnostics::Result<Connection>, diagnostics::Result<Connection>>> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Shared with the detached coroutine, which may still be running when this task returns.
    auto accepted = std::make_shared<std::optional<diagnostics::Result<Connection>>>();
    // The server must accept while the client waits, otherwise wait() below has nobody to complete
    // the handshake with.
    boost::asio::co_spawn(
        ex,
        [&p, accepted]() -> boost::asio::awaitable<void> {
          auto in = co_await p.server->accept();
          if (in) accepted->emplace(co_await in->accept());
        },
        boost::asio::detached);
    auto started = p.client->start_connect(p.server_address(), p.options());
    if (!started) co_return std::make_pair(std::move(started).error(), diagnostics::Result<Connection>(make_error(Errc::Internal)));
    Connecting connecting = std::move(*started);
    auto first = co_await connecting.wait();
    // The first wait hands the connection over, so this one must fail with InvalidArgument instead
    // of giving a second handle.
    auto second = co_await connecting.wait();
    co_return std::make_pair(std::move(first), std::move(second));
  };
  auto [first, second] = drive(p.ioc, task());
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->peer_public_key(), p.server_id.public_key());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(Errc::InvalidArgument));
}

TEST(Dial, DroppingTheAttemptClosesIt) {
  Peers p;
  p.start();
  {
    // The result lives only in this block, and its destruction is what abandons the attempt.
    auto started = p.client->start_connect(p.server_address(), p.options());
    ASSERT_TRUE(started);
  }
  auto task = [&]() -> boost::asio::awaitable<diagnostics::Result<Connection>> {
    auto in = co_await p.server->accept();
    if (!in) co_return make_error(Errc::EndpointClosed);
    co_return co_await in->accept();
  };
  // The server may still see the abandoned attempt, but accepting it must not give a connection.
  auto server = drive(p.ioc, task(), std::chrono::seconds(15));
  EXPECT_FALSE(server);
  // The count is polled, since the client may need time to let go of the closed connection.
  EXPECT_TRUE(p.settle([&] { return p.client->connection_count() == 0; }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace quic::test
