// The UDP socket hands out datagrams one by one, in order, each with its own source, however
// many the kernel gave it in one call.

#include <gtest/gtest.h>

#include "harness.hpp"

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
      if (co_await sock.receive(buf, meta)) break;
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

}  // namespace
}  // namespace quic::test
