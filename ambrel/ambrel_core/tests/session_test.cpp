// The host's connection task and session handler over bare QUIC connections
// on loopback, against a raw test peer that reads the close code and reason.
// The engine's deadlines run on a manual clock; QUIC runs in real time.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "admission.hpp"
#include "coroutine_harness/drive.hpp"
#include "host_connection.hpp"
#include "labels.hpp"
#include "local_sockets.hpp"
#include "quic_link.hpp"
#include "quic_peers.hpp"
#include "runtime/task.hpp"
#include "session_request.hpp"
#include "tcp_echo/tcp_echo.hpp"

namespace ambrel_core::host {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

Key key_of(std::uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

struct Closed {
  std::uint64_t code = 0;
  std::string reason;
  bool operator==(const Closed&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Closed& c) { return os << c.code << " \"" << c.reason << "\""; }

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    core->update_state([&](HostState& s) {
      s.owner_groups = {owner_group};
      s.guests.emplace(guest_group, Guest{"Ana", {22}, std::nullopt, owner_group, std::nullopt});
      return true;
    });
    serving = runtime::spawn<void>(io.get_executor(), accept_connections(quic_link::next_attempt(*peers.host), ctx));
  }

  ~SessionTest() override {
    serving.abort();
    peers.host->close(0, "done");
    coroutine_harness::drive_for(io, 20ms);
  }

  quic::Connection dial(std::string alpn = test::QuicPeers::kAlpn) {
    return coroutine_harness::drive(io, peers.dial(alpn), 20s);
  }

  // The request of `group_secret` for `port`, proved on `connection`.
  session::SessionRequest request(quic::Connection& connection, const Key& group_secret, std::uint16_t port,
                                  std::uint8_t flows = 0) {
    auto link = quic_link::peer_connection(connection);
    const Key peer_id = admission::public_key(test_peer_secret());
    auto proof = admission::prove(*link, labels::kSessionProof, group_secret, peer_id, {});
    session::SessionRequest r;
    std::copy(proof->begin() + 64, proof->end(), r.group_key.begin());
    std::copy(proof->begin(), proof->begin() + 64, r.signature.begin());
    r.port = port;
    r.flows = flows;
    return r;
  }

  Key test_peer_secret() const {
    Key k{};
    std::copy(peers.peer_id.secret_key.data(), peers.peer_id.secret_key.data() + 32, k.begin());
    return k;
  }

  // Opens a stream and writes the request's bytes.
  quic::BiStream send_request(quic::Connection& connection, std::span<const std::uint8_t> bytes) {
    return coroutine_harness::drive(
        io,
        [](quic::Connection c, std::vector<std::uint8_t> b) -> runtime::Awaitable<quic::BiStream> {
          auto s = co_await c.open_bi();
          if (!s) throw std::runtime_error(s.error().to_string());
          auto w = co_await s->send.write_all(b);
          if (!w) throw std::runtime_error(w.error().to_string());
          co_return std::move(*s);
        }(connection, std::vector<std::uint8_t>(bytes.begin(), bytes.end())),
        20s);
  }

  Closed closed(quic::Connection& connection) {
    auto error = coroutine_harness::drive(io, connection.closed(), 20s);
    return Closed{quic::code_of(error), quic::reason_of(error)};
  }

  // Reads what the stream carries to its end (or its failure).
  std::string read_to_end(quic::RecvStream& r) {
    return coroutine_harness::drive(
        io,
        [](quic::RecvStream& s) -> runtime::Awaitable<std::string> {
          std::string out;
          std::vector<std::uint8_t> buf(4096);
          for (int i = 0; i < 10'000; ++i) {
            auto n = co_await s.read_some(buf);
            if (!n || !*n) break;
            out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
          }
          co_return out;
        }(r),
        20s);
  }

  // Drives the host until `n` connections of the test peer wait for admission
  // (their handshakes are complete on the host's side too), so that a later
  // move of the clock is measured from there.
  void until_waiting(std::uint64_t n) {
    const Key peer = admission::public_key(test_peer_secret());
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(ctx->waiting_mutex);
        auto it = ctx->waiting.find(peer);
        if ((it == ctx->waiting.end() ? 0 : it->second) == n) return;
      }
      coroutine_harness::drive_for(io, 5ms);
    }
    FAIL() << "the host never had " << n << " connections waiting";
  }

  // Moves the engine's clock and lets what fell due run.
  void advance(runtime::Duration d) {
    clock.advance(d);
    coroutine_harness::drive_for(io, 20ms);
  }

  asio::io_context io;
  runtime::ManualClock clock;
  test::QuicPeers peers{io};
  // The host's engine holds the key of the host's QUIC endpoint, as a bound host does.
  std::shared_ptr<EngineCore> core = [this] {
    Key secret{};
    std::copy(peers.host_id.secret_key.data(), peers.host_id.secret_key.data() + 32, secret.begin());
    return std::make_shared<EngineCore>(secret);
  }();
  Key owner_secret = key_of(2);
  Key owner_group = admission::public_key(owner_secret);
  Key guest_secret = key_of(3);
  Key guest_group = admission::public_key(guest_secret);
  std::shared_ptr<control::ServeContext> ctx = [this] {
    auto c = std::make_shared<control::ServeContext>(core, "Host", Ports{22, 5900}, clock);
    return c;
  }();
  runtime::Task<void> serving;
};

TEST_F(SessionTest, RefusalsARawPeerReads) {
  const Key stranger_secret = key_of(9);
  struct Case {
    const char* name;
    std::function<void(quic::Connection&)> act;
    Closed expected;
  };
  const Case cases[] = {
      {"a proof that does not verify",
       [&](quic::Connection& c) {
         auto r = request(c, guest_secret, 22);
         r.signature[5] ^= 1;
         send_request(c, r.encode());
       },
       {1, "not admitted"}},
      {"a group the host does not know",
       [&](quic::Connection& c) { send_request(c, request(c, stranger_secret, 22).encode()); },
       {1, "not admitted"}},
      {"a proof made on another connection",
       [&](quic::Connection& c) {
         auto other = dial();
         send_request(c, request(other, guest_secret, 22).encode());
       },
       {1, "not admitted"}},
      {"a second group on one connection",
       [&](quic::Connection& c) {
         auto first = send_request(c, request(c, guest_secret, 80).encode());  // admitted, port refused
         read_to_end(first.recv);
         send_request(c, request(c, owner_secret, 80).encode());
       },
       {5, "one group per connection"}},
      {"no stream in ten seconds",
       [&](quic::Connection&) {
         until_waiting(1);
         advance(10s);
       },
       {3, "not admitted in time"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = dial();
    c.act(connection);
    EXPECT_EQ(closed(connection), c.expected);
  }
  // A control connection whose stream carries no readable request (its
  // deadline, on a stream the host may not have taken yet, is the control
  // handler's own test).
  auto control = dial(test::QuicPeers::kControlAlpn);
  const std::array<std::uint8_t, 2> too_long{0xff, 0xff};
  auto control_stream = send_request(control, too_long);
  EXPECT_EQ(closed(control), (Closed{3, "no request in time"}));
}

TEST_F(SessionTest, AdmittedStreamsAreForwardedUntilTheGuestIsRemovedOrItsAccessEnds) {
  tcp_echo::EchoService echo;
  ctx->served_ports = {echo.port()};
  core->update_state([&](HostState& s) {
    s.guests.at(guest_group).ports = {echo.port()};
    return true;
  });
  auto connection = dial();
  auto stream = send_request(connection, request(connection, guest_secret, echo.port()).encode());
  const std::string hello = "hello through the session";
  coroutine_harness::drive(io, [](quic::SendStream& s, std::string t) -> runtime::Awaitable<void> {
    auto w = co_await s.write_all({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
    if (!w) throw std::runtime_error(w.error().to_string());
    auto f = s.finish();
    (void)f;
  }(stream.send, hello), 20s);
  EXPECT_EQ(read_to_end(stream.recv), hello);

  // Removed while connected: the connection closes at once; a new one is not admitted.
  core->update_state([&](HostState& s) { return s.remove_guest(guest_group); });
  EXPECT_EQ(closed(connection), (Closed{2, "admission ended"}));
  auto again = dial();
  send_request(again, request(again, guest_secret, echo.port()).encode());
  EXPECT_EQ(closed(again), (Closed{1, "not admitted"}));

  // Access that ends in a minute: closed at its end, with no change of state.
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count());
  core->update_state([&](HostState& s) {
    s.guests.emplace(guest_group, Guest{"Ana", {echo.port()}, now + 60, owner_group, std::nullopt});
    return true;
  });
  auto timed = dial();
  auto timed_stream = send_request(timed, request(timed, guest_secret, echo.port()).encode());
  // Admitted once the host took the group: its last connection is recorded.
  ASSERT_TRUE(coroutine_harness::drive(io, [](std::shared_ptr<EngineCore> c, Key g) -> runtime::Awaitable<bool> {
    auto rx = c->subscribe_state();
    auto s = co_await rx.wait_for([&](const std::shared_ptr<const HostState>& st) {
      auto it = st->guests.find(g);
      return it != st->guests.end() && it->second.last_connected.has_value();
    });
    co_return s != nullptr;
  }(core, guest_group), 20s));
  advance(60s);
  EXPECT_EQ(closed(timed), (Closed{4, "access expired"}));
}

TEST_F(SessionTest, AGuestGetsThirtySessionsAMinute) {
  tcp_echo::EchoService echo;
  ctx->served_ports = {echo.port()};
  core->update_state([&](HostState& s) {
    s.guests.at(guest_group).ports = {echo.port()};
    return true;
  });
  auto connection = dial();
  const auto one_session = [&]() -> std::string {
    auto stream = send_request(connection, request(connection, guest_secret, echo.port()).encode());
    coroutine_harness::drive(io, [](quic::SendStream& s) -> runtime::Awaitable<void> {
      const std::uint8_t x = 'x';
      auto w = co_await s.write_all({&x, 1});
      (void)w;
      auto f = s.finish();
      (void)f;
    }(stream.send), 20s);
    return read_to_end(stream.recv);
  };
  int echoed = 0;
  for (int i = 0; i < 31; ++i) echoed += one_session() == "x" ? 1 : 0;
  EXPECT_EQ(echoed, 30);
  advance(2s);  // one token back
  EXPECT_EQ(one_session(), "x");
}

TEST_F(SessionTest, AFifthConnectionWaitingForAdmissionIsTurnedAway) {
  std::vector<quic::Connection> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(dial());
  until_waiting(4);
  auto fifth = dial();
  EXPECT_EQ(closed(fifth), (Closed{7, "too many connections waiting"}));
}

}  // namespace
}  // namespace ambrel_core::host
