// The media relay: splitting and joining as tables, the relay between
// socket pairs over a bare QUIC connection on loopback, and the socket pairs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "coroutine_harness/coroutine_harness.hpp"
#include "local_sockets.hpp"
#include "media.hpp"
#include "quic_link.hpp"
#include "quic_peers.hpp"
#include "runtime/join_set.hpp"
#include "runtime/task.hpp"
#include "socket_pairs.hpp"

namespace ambrel_core::media {
namespace {

using namespace std::chrono_literals;

// The salt shifts the whole pattern, so payloads with different salts differ even at one byte:
// salt 1 starts with 1, salt 2 with 2.
Bytes bytes_of(std::size_t n, std::uint8_t salt) {
  return test::pattern_bytes(0, n, salt);
}

// Joins what split_datagram made, through the receive loop's reading.
std::optional<Bytes> carry(const std::vector<Bytes>& datagrams, std::size_t flow_count) {
  // One queue serves the whole list, so a first half waits here until its partner is read.
  ReassemblyQueue queue;
  std::optional<Bytes> out;
  for (const auto& d : datagrams) {
    const Intake intake = read_intake(d, flow_count);
    if (const auto* whole = std::get_if<WholeDatagram>(&intake)) out = Bytes(whole->payload.begin(), whole->payload.end());
    // After the first of two halves the result is still empty; the second call returns the joined
    // payload. A dropped datagram leaves the result as it was.
    if (const auto* half = std::get_if<HalfDatagram>(&intake)) out = reassemble(queue, half->sequence, half->half, half->payload);
  }
  return out;
}

// A whole datagram costs one header byte and a half costs three, so n bytes go whole while n + 1
// fits max and are otherwise split with the larger half first. For 1201 bytes at max 1200 the
// halves hold 601 and 600 bytes, giving 604 and 603. Seven bytes at max 6 would need a half of 4 +
// 3 = 7, so nothing is sent.
TEST(MediaSplitTest, SplitsOnlyWhatDoesNotFitAndDropsWhatHalvesCannotCarry) {
  const struct {
    std::uint8_t flow;
    std::size_t n;
    std::size_t max;
    std::vector<std::size_t> sizes;  // of the connection datagrams
  } cases[] = {
      {1, 1199, 1200, {1200}},      {1, 1200, 1200, {603, 603}}, {0, 1201, 1200, {604, 603}},
      {3, 4, 5, {5}},               {3, 5, 5, {}},               {2, 6, 6, {6, 6}},
      {2, 7, 6, {}},                {2, 0, 1200, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "flow " << int(c.flow) << ", " << c.n << " bytes, max " << c.max);
    const Bytes local = bytes_of(c.n, c.flow);
    const auto out = split_datagram(c.flow, 0xBEEF, local, c.max);
    std::vector<std::size_t> sizes;
    for (const auto& d : out) sizes.push_back(d.size());
    EXPECT_EQ(sizes, c.sizes);
    if (out.size() == 1) {
      EXPECT_EQ(out[0][0], c.flow);
    }
    if (out.size() == 2) {
      // Bit 0x40 marks the first half and 0x80 the second, with the flow in the low bits; a whole
      // datagram has neither bit set.
      EXPECT_EQ(out[0][0], 0x40 | c.flow);
      EXPECT_EQ(out[1][0], 0x80 | c.flow);
      // Both halves must carry the same sequence, high byte first. Its two bytes differ, so a
      // swapped order would show.
      for (const auto& d : out) EXPECT_EQ((Bytes{d[1], d[2]}), (Bytes{0xBE, 0xEF}));
    }
    if (!out.empty()) {
      EXPECT_EQ(carry(out, 4), local);
    }
  }
}

// The top two bits choose the kind and the low six hold the flow: 0x82 is a second half of flow 2,
// and 0x3F names flow 63, dropped because only flows 0 to 3 exist. 0xC0 sets both half bits and is
// dropped, as is {0x40, 1}, which is shorter than a half's three-byte header. An empty payload is
// still accepted, whole or half.
TEST(MediaIntakeTest, DropsWhatIsNoWholeDatagramOrHalfOfAKnownFlow) {
  const struct {
    Bytes datagram;
    std::size_t flows;
    int kind;  // 0 dropped, 1 whole, 2 half
  } cases[] = {
      {{}, 2, 0},
      {{0x04, 1}, 4, 0},
      {{0x3F, 1, 2, 3}, 4, 0},
      {{0x44, 1, 2, 3}, 4, 0},
      {{0xC0, 1, 2, 3}, 4, 0},
      {{0x40, 1}, 4, 0},
      {{0x03, 9}, 2, 0},
      {{0x41, 0, 1, 7}, 1, 0},
      {{0x01}, 2, 1},
      {{0x02, 7, 7}, 3, 1},
      {{0x41, 0, 1}, 2, 2},
      {{0x82, 0xff, 0xff, 5}, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "first byte " << (c.datagram.empty() ? -1 : int(c.datagram[0])) << ", "
                                    << c.datagram.size() << " bytes, " << c.flows << " flows");
    // The kinds are variant positions, so the table depends on the order of Intake's alternatives.
    EXPECT_EQ(static_cast<int>(read_intake(c.datagram, c.flows).index()), c.kind);
  }
  const Bytes datagram{0x82, 0xff, 0xfe, 5};
  const auto half = std::get<HalfDatagram>(read_intake(datagram, 3));
  EXPECT_EQ(half.flow, 2);
  EXPECT_EQ(half.sequence, 0xfffe);
  EXPECT_EQ(half.half, Half::Second);
  EXPECT_EQ(Bytes(half.payload.begin(), half.payload.end()), Bytes{5});
}

TEST(MediaReassemblyTest, JoinsPartnersInEitherOrderAndKeepsTheEightNewestHalves) {
  ReassemblyQueue queue;
  EXPECT_FALSE(reassemble(queue, 7, Half::Second, Bytes{3, 4}));
  EXPECT_FALSE(reassemble(queue, 7, Half::Second, Bytes{9}));  // same kind: never joined
  // Two second halves of sequence 7 are waiting, {3, 4} and {9}. The older one is joined and
  // leaves the queue, so the next first half gets {9}.
  EXPECT_EQ(reassemble(queue, 7, Half::First, Bytes{1, 2}), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(reassemble(queue, 7, Half::First, Bytes{8}), (Bytes{8, 9}));
  EXPECT_TRUE(queue.empty());

  // Sequences 0 to 8 are nine halves for eight places, so storing 8 drops 0 and leaves 1 at the
  // front.
  for (std::uint16_t s = 0; s < 9; ++s) EXPECT_FALSE(reassemble(queue, s, Half::First, Bytes{1}));
  ASSERT_EQ(queue.size(), kPendingHalves);
  EXPECT_EQ(queue.front().sequence, 1);
  // The first of the nine is gone: its partner waits in its turn, pushing out the oldest.
  EXPECT_FALSE(reassemble(queue, 0, Half::Second, Bytes{2}));
  ASSERT_EQ(queue.size(), kPendingHalves);
  EXPECT_EQ(queue.front().sequence, 2);
  EXPECT_EQ(queue.back().half, Half::Second);
  EXPECT_EQ(reassemble(queue, 8, Half::Second, Bytes{2}), (Bytes{1, 2}));
}

// The application's end of a flow, as a plain socket on the test's io_context.
FlowSocket application_end(boost::asio::io_context& io, OwnedDescriptor fd) {
  FlowSocket s(io.get_executor());
  // Releasing the descriptor leaves the socket as its only owner; with two owners the number would
  // be closed twice, perhaps after being reused.
  s.assign(boost::asio::generic::datagram_protocol(AF_UNIX, 0), fd.release());
  return s;
}

// apps[i] and engines[i] are the two ends of one pair, and i is the flow number.
struct Side {
  std::vector<FlowSocket> apps;
  std::vector<FlowSocket> engines;
};

Side flow_pairs(boost::asio::io_context& io, std::size_t n) {
  auto pairs = socket_pairs(io.get_executor(), n);
  // Throws because gtest's ASSERT macros return no value, which this return type does not allow.
  if (!pairs) throw std::runtime_error(pairs.error().message);
  Side side;
  for (auto& p : *pairs) {
    side.apps.push_back(application_end(io, std::move(p.application)));
    side.engines.push_back(std::move(p.engine));
  }
  return side;
}

// Sends `message` on `from` until `to` receives it (datagrams may be lost on
// the way), at most ten times; what `to` received last.
runtime::Awaitable<Bytes> deliver(FlowSocket& from, FlowSocket& to, const Bytes& message, std::size_t expect) {
  std::vector<std::uint8_t> buf(65536);
  Bytes last;
  for (int attempt = 0; attempt < 10; ++attempt) {
    from.send(boost::asio::buffer(message));
    auto got = co_await runtime::timeout(
        2s, to.async_receive(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable)),
        runtime::SystemClock::instance());
    (void)got;
    const auto [ec, n] = got;
    if (ec) continue;
    last.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    // Resending can leave spare copies of an earlier message in the socket. One of another size is
    // remembered but does not end the loop.
    if (last.size() == expect) co_return last;
  }
  co_return last;
}

TEST(MediaRelayTest, CarriesEachFlowBothWaysWholeOrInHalves) {
  boost::asio::io_context io;
  // Without path-MTU probing the largest datagram stays what it is now.
  quic::TransportConfig transport;
  transport.mtu_discovery.reset();
  test::QuicPeers peers(io, transport);
  peers.connect();
  const std::size_t up_max = peers.peer_side->max_datagram_size().value_or(0);
  const std::size_t down_max = peers.host_side->max_datagram_size().value_or(0);
  ASSERT_GT(up_max, 100u);
  ASSERT_GT(down_max, 100u);

  Side guest = flow_pairs(io, 2);
  Side host = flow_pairs(io, 2);
  auto scenario = [&]() -> runtime::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto opened = co_await peers.peer_side->open_bi();
    // ASSERT macros expand to a plain return, which a coroutine cannot contain, so failures in the
    // setup throw.
    if (!opened) throw std::runtime_error(opened.error().to_string());
    auto stream_pair = stream_socket_pair(ex);
    if (!stream_pair) throw std::runtime_error(stream_pair.error().message);
    auto guest_session = runtime::spawn<void>(
        ex, run_session(quic_link::datagram_link(*peers.peer_side), quic_link::peer_stream(std::move(*opened)),
                        std::move(stream_pair->engine), std::move(guest.engines)));
    // The host's side of the relay, as a host runs it over its flows.
    auto host_flows = std::make_shared<std::vector<FlowSocket>>(std::move(host.engines));
    auto host_link = quic_link::datagram_link(*peers.host_side);
    runtime::JoinSet<void> host_relay;
    for (std::uint8_t i = 0; i < 2; ++i) host_relay.spawn(ex, pump_datagrams(host_link, host_flows, i));
    host_relay.spawn(ex, receive_datagrams(host_link, host_flows));

    struct Size {
      std::size_t n;
      // Must not exceed n, because the expected bytes are the first part of the message sent.
      std::size_t arrives;
    };
    // 1 byte, the largest whole one, the smallest halved one, nothing, and more than a flow reads.
    auto sizes = [](std::size_t max) {
      // The header byte decides the edge: at max 1200, 1199 bytes go whole and 1200 go as two
      // datagrams of 603.
      return std::vector<Size>{{1, 1}, {max - 1, max - 1}, {max, max}, {0, 0}, {3000, kFlowBufferSize}};
    };
    for (std::size_t flow = 0; flow < 2; ++flow) {
      for (const auto& s : sizes(up_max)) {
        SCOPED_TRACE(testing::Message() << "guest to host, flow " << flow << ", " << s.n << " bytes");
        // Salts 1 and 2 on the way up and 7 and 8 on the way down give each path its own bytes, so
        // a payload that came out at the wrong flow would not match.
        const Bytes out = bytes_of(s.n, static_cast<std::uint8_t>(flow + 1));
        const Bytes up = co_await deliver(guest.apps[flow], host.apps[flow], out, s.arrives);
        EXPECT_EQ(up, Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(s.arrives)));
      }
      for (const auto& s : sizes(down_max)) {
        SCOPED_TRACE(testing::Message() << "host to guest, flow " << flow << ", " << s.n << " bytes");
        const Bytes out = bytes_of(s.n, static_cast<std::uint8_t>(flow + 7));
        const Bytes down = co_await deliver(host.apps[flow], guest.apps[flow], out, s.arrives);
        EXPECT_EQ(down, Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(s.arrives)));
      }
    }
    // The connection going ends the guest's session, pump and all.
    peers.peer_side->close(0, "done");
    // The join returns only when the session task is over, so a session that outlived its
    // connection would keep the scenario from finishing.
    co_await guest_session.join();
  };
  coroutine_harness::drive(io, scenario(), 120s);
}

std::vector<int> free_descriptors_below(int limit) {
  std::vector<int> out;
  // F_GETFD fails on a number that is not open. The numbers come out ascending, so two results can
  // be compared directly.
  for (int fd = 0; fd < limit; ++fd)
    if (::fcntl(fd, F_GETFD) == -1) out.push_back(fd);
  return out;
}

TEST(SocketPairsTest, AreCloseOnExecAndAFailureClosesEveryEndMadeBefore) {
  boost::asio::io_context io;
  auto pairs = socket_pairs(io.get_executor(), 3);
  ASSERT_TRUE(pairs.has_value());
  auto stream = stream_socket_pair(io.get_executor());
  ASSERT_TRUE(stream.has_value());
  std::vector<int> fds{stream->application.get(), stream->engine.native_handle()};
  for (auto& p : *pairs) {
    fds.push_back(p.application.get());
    fds.push_back(p.engine.native_handle());
  }
  for (int fd : fds) EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << fd;
  // Closes the three pairs so that their numbers are free again before the count; the stream pair
  // stays open.
  pairs->clear();

  // Room for exactly two pairs: the third fails, and no descriptor stays open.
  int limit = 0;
  while (free_descriptors_below(limit).size() < 4) ++limit;
  const auto room = free_descriptors_below(limit);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // Only the soft limit is lowered; with the hard limit untouched, raising it back needs no
  // privilege.
  tight.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto failed = socket_pairs(io.get_executor(), 3);
  // Restored before the result is checked, because a failing ASSERT leaves the test and later
  // tests would run under the tight limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, AmbrelErrc::Socket);
  EXPECT_FALSE(failed.error().message.empty());
  // The first two pairs had used up the free numbers, so an equal list means both were closed
  // again.
  EXPECT_EQ(free_descriptors_below(limit), room);
}

}  // namespace
}  // namespace ambrel_core::media
