// The UDP socket hands out datagrams one by one, in order, each with its own source, however
// many the kernel gave it in one call; its options (IPv6 only, buffer sizes), its non-waiting
// receive, and sends that never raise SIGPIPE; the endpoint's spawner.

#include "quic/udp_socket.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <csignal>
#include <cstring>

#include "harness.hpp"
#include "held_child/held_child.hpp"

namespace quic::test {
namespace {

TEST(UdpSocketReceive, QueuedDatagramsComeOneByOneWithTheirSources) {
  boost::asio::io_context ioc;
  auto socket = UdpSocket::bind(ioc.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(socket);
  auto& sock = *socket.value();
  RawPeer a(ioc), b(ioc);
  // More than one system call's worth, from two peers taking turns, of sizes that differ;
  // every tenth is larger than the reader's buffer and must be dropped, not cut.
  constexpr std::size_t kBuffer = 2000;
  struct Sent {
    Address from;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Sent> expected;
  for (std::size_t i = 0; i < 50; ++i) {
    RawPeer& peer = i % 2 ? b : a;
    std::vector<std::uint8_t> d(i % 10 == 9 ? kBuffer + 100 : 20 + i * 7, static_cast<std::uint8_t>(i));
    peer.send(*sock.local_address(), d);
    if (d.size() <= kBuffer) expected.push_back({peer.address(), std::move(d)});
  }
  auto received = drive(ioc, [&]() -> boost::asio::awaitable<std::vector<Sent>> {
    std::vector<Sent> out;
    std::vector<std::uint8_t> buf(kBuffer);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      RecvMeta meta;
      const auto failed = co_await sock.receive(buf, meta);
      if (failed) break;
      out.push_back({meta.source, {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(meta.length)}});
    }
    co_return out;
  }());
  ASSERT_EQ(received.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(received[i].from, expected[i].from) << i;
    EXPECT_EQ(received[i].bytes, expected[i].bytes) << i;
  }
}

namespace ip = boost::asio::ip;

Address v4(const char* a, std::uint16_t port = 0) {
  return {ip::make_address(a), port};
}

int buffer_size(const UdpSocket& s, int option) {
  int value = 0;
  socklen_t len = sizeof value;
  ::getsockopt(s.native_handle(), SOL_SOCKET, option, &value, &len);
  return value;
}

TEST(UdpSocketOptions, Ipv6OnlyRefusesIpv4AndDualStackTakesIt) {
  boost::asio::io_context io;
  UdpSocketOptions only6;
  only6.ipv6_only = true;
  EXPECT_FALSE(UdpSocket::bind(io.get_executor(), v4("127.0.0.1"), only6));
  EXPECT_FALSE(UdpSocket::bind(io.get_executor(), v4("0.0.0.0"), only6));
  auto s6 = UdpSocket::bind(io.get_executor(), v4("::1"), only6);
  ASSERT_TRUE(s6);
  // Without IPv6 only, the IPv4 any-address binds an IPv4 socket in IPv4-mapped form; the
  // IPv6-only socket can share its port.
  auto s4 = UdpSocket::bind(io.get_executor(), v4("0.0.0.0", (*s6)->local_address()->port()));
  ASSERT_TRUE(s4);
  EXPECT_TRUE((*s4)->local_address()->address().to_v6().is_v4_mapped());
}

TEST(UdpSocketOptions, BufferSizesAreAskedForOrLeftAlone) {
  boost::asio::io_context io;
  UdpSocketOptions sized;
  sized.receive_buffer_size = 7'340'032;
  sized.send_buffer_size = 7'340'032;
  UdpSocketOptions plain;
  plain.receive_buffer_size = std::nullopt;
  plain.send_buffer_size = std::nullopt;
  auto a = UdpSocket::bind(io.get_executor(), v4("127.0.0.1"), sized).value();
  auto b = UdpSocket::bind(io.get_executor(), v4("127.0.0.1"), plain).value();
  // The kernel reports twice what was set; without privileges it caps at its limit, which is
  // still more than its default.
  EXPECT_GT(buffer_size(*a, SO_RCVBUF), buffer_size(*b, SO_RCVBUF));
  EXPECT_GT(buffer_size(*a, SO_SNDBUF), buffer_size(*b, SO_SNDBUF));
  if (::geteuid() == 0) {
    EXPECT_GE(buffer_size(*a, SO_RCVBUF), 7'340'032);
    EXPECT_GE(buffer_size(*a, SO_SNDBUF), 7'340'032);
  }
}

TEST(UdpSocket, TryReceiveTakesWhatWaitsAndSaysWhenNothingDoes) {
  boost::asio::io_context io;
  auto a = UdpSocket::bind(io.get_executor(), v4("127.0.0.1")).value();
  auto b = UdpSocket::bind(io.get_executor(), v4("127.0.0.1")).value();
  std::array<std::uint8_t, 2048> buf{};
  RecvMeta meta;
  EXPECT_EQ(b->try_receive(buf, meta), std::errc::resource_unavailable_try_again);
  std::array<std::uint8_t, 5> hello{1, 2, 3, 4, 5};
  Transmit t;
  t.destination = *b->local_address();
  t.contents = hello;
  ASSERT_EQ(a->try_send(t), SendStatus::Sent);
  drive(io, b->readable());
  ASSERT_FALSE(b->try_receive(buf, meta));
  EXPECT_EQ(meta.length, 5u);
  EXPECT_EQ(meta.source, to_ipv6(*a->local_address()));
  b->close();
  EXPECT_EQ(b->try_receive(buf, meta), std::errc::operation_canceled);
  EXPECT_EQ(b->native_handle(), -1);
}

TEST(UdpSocket, AReceiveThatEmptiedTheSocketSaysSoOnceAndMissesNothingThatCameAfter) {
  // Datagrams waiting before a receive; whether it took fewer than its batch holds (and so
  // presumed the socket empty); how the datagram sent after them is looked for.
  struct Case {
    const char* name;
    int before;
    bool wait_first;        // readable() before the receive
    bool one_presumed_empty;  // the first receive says nothing waits
  };
  const Case cases[] = {
      {"short batch, received at once", 2, false, true},
      {"short batch, after a wait", 2, true, false},
      {"full batch (sixteen), received at once", 16, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto a = UdpSocket::bind(io.get_executor(), v4("127.0.0.1")).value();
    auto b = UdpSocket::bind(io.get_executor(), v4("127.0.0.1")).value();
    const auto send = [&](std::uint8_t tag) {
      const std::array<std::uint8_t, 1> bytes{tag};
      Transmit t;
      t.destination = *b->local_address();
      t.contents = bytes;
      ASSERT_EQ(a->try_send(t), SendStatus::Sent);
    };
    for (int i = 0; i < c.before; ++i) send(static_cast<std::uint8_t>(i));
    drive(io, b->readable());
    std::array<std::uint8_t, 2048> buf{};
    RecvMeta meta;
    for (int i = 0; i < c.before; ++i) {
      ASSERT_FALSE(b->try_receive(buf, meta));
      EXPECT_EQ(buf[0], i);
    }
    send(0xee);
    if (c.wait_first) drive(io, b->readable());
    if (c.one_presumed_empty) {
      EXPECT_EQ(b->try_receive(buf, meta), std::errc::resource_unavailable_try_again);
    }
    ASSERT_FALSE(b->try_receive(buf, meta));
    EXPECT_EQ(meta.length, 1u);
    EXPECT_EQ(buf[0], 0xee);
    EXPECT_EQ(b->try_receive(buf, meta), std::errc::resource_unavailable_try_again);
  }
}

TEST(UdpSocket, SendAfterShutdownFailsWithoutSigpipe) {
  // The default action of SIGPIPE ends the process: the test survives only if no send raises it.
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  boost::asio::io_context io;
  auto a = UdpSocket::bind(io.get_executor(), v4("127.0.0.1")).value();
  auto b = UdpSocket::bind(io.get_executor(), v4("127.0.0.1")).value();
  // A UDP socket can be shut down once connected.
  sockaddr_in6 to{};
  auto dest = to_ipv6(*b->local_address());
  std::memcpy(&to, dest.data(), sizeof to);
  ASSERT_EQ(::connect(a->native_handle(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::shutdown(a->native_handle(), SHUT_RDWR), 0);
  std::array<std::uint8_t, 3> data{1, 2, 3};
  Transmit t;
  t.destination = *b->local_address();
  t.contents = data;
  EXPECT_EQ(a->try_send(t), SendStatus::Failed);
  std::signal(SIGPIPE, previous);
}

TEST(UdpSocket, AChildProcessDoesNotKeepThePort) {
  boost::asio::io_context io;
  auto a = UdpSocket::bind(io.get_executor(), v4("127.0.0.1")).value();
  EXPECT_NE(::fcntl(a->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  const auto at = *a->local_address();
  // A child that outlives the close: the port is free all the same.
  // The pipe closes in the child when it execs: the parent reads its end of file then.
  int exec_seen[2];
  ASSERT_EQ(::pipe2(exec_seen, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execlp("sleep", "sleep", "2", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  ::close(exec_seen[1]);
  char byte;
  EXPECT_EQ(::read(exec_seen[0], &byte, 1), 0);
  ::close(exec_seen[0]);
  a->close();
  auto again = UdpSocket::bind(io.get_executor(), at);
  EXPECT_TRUE(again) << again.error().to_string();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(UdpSocket, ASocketTakesThePortOverFromACopyAForkedChildStillHolds) {
  boost::asio::io_context io;
  auto a = UdpSocket::bind(io.get_executor(), v4("127.0.0.1")).value();
  auto b = UdpSocket::bind(io.get_executor(), v4("127.0.0.1")).value();
  const auto at = *a->local_address();
  const auto b_at = *b->local_address();
  // A child forked while the sockets are open holds copies of them until it execs or ends: this
  // one waits for the test to let it end.
  held_child::HeldChild child;
  ASSERT_TRUE(child.holding());
  a->close();
  // Closed here, the port is still taken through the child's copy.
  EXPECT_FALSE(UdpSocket::bind(io.get_executor(), at));
  UdpSocketOptions take;
  take.take_over_port = true;
  EXPECT_FALSE(UdpSocket::bind(io.get_executor(), at, take)) << "taken over without being handed over";

  b->hand_over_port();
  b->close();
  auto c = UdpSocket::bind(io.get_executor(), b_at, take);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(*c.value()->local_address(), b_at);
  EXPECT_FALSE(UdpSocket::bind(io.get_executor(), b_at));

  ASSERT_TRUE(child.release());
  // With the copies gone, what is sent to the port reaches the new socket (the kernel may take a
  // moment to drop the last copy: a datagram it still handed to that one is sent again).
  RawPeer peer(io);
  const std::array<std::uint8_t, 3> hello{7, 8, 9};
  std::array<std::uint8_t, 2048> buf{};
  RecvMeta meta;
  bool arrived = false;
  for (int i = 0; i < 50 && !arrived; ++i) {
    peer.send(b_at, hello);
    pollfd p{c.value()->native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) arrived = !c.value()->try_receive(buf, meta);
  }
  EXPECT_TRUE(arrived);
  EXPECT_EQ(meta.length, 3u);
}

// A hint that counts the paths it was asked about and calls none of them usable.
struct CountingHint final : NetworkHint {
  mutable int asked = 0;
  bool is_path_usable(const Address&, const std::optional<ip::address>&) const override {
    ++asked;
    return true;
  }
};

TEST(Endpoint, LoopsRunThroughTheSpawnerAndNetworkChangesReachEveryConnection) {
  Peers p;
  p.start();
  auto [c, s] = drive(p.ioc, p.connect(p.options()));
  ASSERT_TRUE(c && s);
  auto hint = std::make_shared<CountingHint>();
  p.client->network_changed(hint);
  EXPECT_GE(hint->asked, 1);

  int spawned = 0;
  EndpointConfig cfg;
  cfg.identity = identity(7);
  cfg.spawn = [&](boost::asio::awaitable<void> loop) {
    ++spawned;
    boost::asio::co_spawn(p.ioc, std::move(loop), boost::asio::detached);
  };
  auto ep = Endpoint::create(p.ioc.get_executor(), std::move(UdpSocket::bind(p.ioc.get_executor(), kLoopback).value()),
                             cfg);
  ASSERT_TRUE(ep);
  EXPECT_EQ(spawned, 1);  // the receive loop
}

}  // namespace
}  // namespace quic::test
