// The relaying on the manual clock, each relay connection over a wire of the test's own: what the
// test writes on it the hub reads, and what the hub writes waits in a socket buffer of the wire
// until the test takes it, as a client reads. How long a client that reads slowly keeps its
// connection, and whether others who fill a client's queue can keep the hub from reading it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coroutine_harness/runtime_test.hpp"
#include "coroutine_harness/spawned.hpp"
#include "pellok_http/stream_errors.hpp"
#include "pellok_relay/protos/frame_type.hpp"
#include "pellok_relay/websocket.hpp"
#include "runtime/notify.hpp"
#include "servers/relay_hub.hpp"

namespace servers {
namespace {

using namespace std::chrono_literals;
namespace ws = pellok_relay::ws;
using pellok_relay::protos::FrameType;
using Bytes = std::vector<std::uint8_t>;

// Both directions of one client's connection.
struct Wire {
  std::deque<std::uint8_t> to_relay;
  std::deque<std::uint8_t> held;  // written by the relay and not taken yet
  std::size_t room = 64 * 1024;   // what the socket buffer holds
  std::uint64_t taken = 0;
  bool closed = false;
  runtime::Notify changed;

  // The client reads up to `n` bytes of what the relay sent it.
  Bytes take(std::size_t n) {
    n = std::min(n, held.size());
    Bytes out(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
    taken += n;
    changed.notify_all();
    return out;
  }
  // The client sends a binary message, masked as a client's are (with a key of zeros).
  void send(std::span<const std::uint8_t> payload) {
    to_relay.push_back(0x80 | static_cast<std::uint8_t>(ws::Opcode::Binary));
    if (payload.size() < 126) {
      to_relay.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
    } else {
      to_relay.push_back(0x80 | 126);
      to_relay.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
      to_relay.push_back(static_cast<std::uint8_t>(payload.size()));
    }
    to_relay.insert(to_relay.end(), 4, 0);
    to_relay.insert(to_relay.end(), payload.begin(), payload.end());
    changed.notify_all();
  }
};

// The relay's side of a wire.
class WireStream final : public pellok_http::ByteStream {
 public:
  explicit WireStream(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}

  runtime::Awaitable<diagnostics::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto& w = *wire_;
    co_await w.changed.wait_until([&w] { return !w.to_relay.empty() || w.closed; });
    if (w.closed) co_return diagnostics::Error(pellok_http::StreamErrc::Closed);
    const std::size_t n = std::min(buffer.size(), w.to_relay.size());
    std::copy_n(w.to_relay.begin(), n, buffer.begin());
    w.to_relay.erase(w.to_relay.begin(), w.to_relay.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  runtime::Awaitable<diagnostics::Result<void>> write_all(pellok_http::ConstBuffers buffers) override {
    auto& w = *wire_;
    for (auto b : buffers) {
      while (!b.empty()) {
        co_await w.changed.wait_until([&w] { return w.held.size() < w.room || w.closed; });
        if (w.closed) co_return diagnostics::Error(pellok_http::StreamErrc::Closed);
        b = b.subspan(put(b));
      }
    }
    co_return diagnostics::Result<void>{};
  }
  diagnostics::Result<std::size_t> try_write(std::span<const std::uint8_t> bytes) override {
    if (wire_->closed) return diagnostics::Error(pellok_http::StreamErrc::Closed);
    return put(bytes);
  }
  [[nodiscard]] std::optional<std::uint64_t> delivered() const override { return wire_->taken; }
  runtime::Awaitable<diagnostics::Result<void>> shutdown() override { co_return diagnostics::Result<void>{}; }
  void close() override {
    wire_->closed = true;
    wire_->changed.notify_all();
  }
  [[nodiscard]] std::optional<pellok_http::Endpoint> local_endpoint() const override { return std::nullopt; }

 private:
  std::size_t put(std::span<const std::uint8_t> bytes) {
    auto& w = *wire_;
    const std::size_t n = std::min(bytes.size(), w.room - std::min(w.room, w.held.size()));
    w.held.insert(w.held.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  std::shared_ptr<Wire> wire_;
};

// The binary messages in what a server sent, whole ones only.
std::vector<Bytes> messages_in(const Bytes& bytes) {
  std::vector<Bytes> out;
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    std::size_t length = bytes[at + 1] & 0x7f;
    std::size_t header = 2;
    if (length == 126) {
      if (at + 4 > bytes.size()) break;
      length = (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
      header = 4;
    } else if (length == 127) {
      if (at + 10 > bytes.size()) break;
      length = 0;
      for (std::size_t i = 0; i < 8; ++i) length = (length << 8) | bytes[at + 2 + i];
      header = 10;
    }
    if (at + header + length > bytes.size()) break;
    if ((bytes[at] & 0x0f) == static_cast<std::uint8_t>(ws::Opcode::Binary)) {
      out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at + header),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + header + length));
    }
    at += header + length;
  }
  return out;
}

class RelayHubTest : public coroutine_harness::RuntimeTest {
 protected:
  static constexpr runtime::Duration kWriteLimit = 30s;

  struct Client {
    RelayHub::Key key{};
    std::shared_ptr<Wire> wire = std::make_shared<Wire>();
    std::optional<coroutine_harness::Spawned<RelayHub::Ending>> run;
  };

  // A client with a key of `id`'s bytes, relayed by the hub from now on.
  std::unique_ptr<Client> connect(std::uint8_t id) {
    auto c = std::make_unique<Client>();
    c->key.fill(id);
    auto socket =
        std::make_unique<ws::WebSocket>(std::make_unique<WireStream>(c->wire), Bytes{}, ws::Role::Server);
    c->run.emplace(coroutine_harness::start(
        io_, hub.run(std::move(socket), c->key, boost::asio::ip::make_address("192.0.2.1"),
                     [](ws::WebSocket&) -> runtime::Awaitable<bool> { co_return true; })));
    run();
    return c;
  }

  // `from` sends `to` a datagram of `size` bytes.
  static void send_datagram(Client& from, const Client& to, std::size_t size) {
    Bytes frame{static_cast<std::uint8_t>(FrameType::ClientToRelayDatagram)};
    frame.insert(frame.end(), to.key.begin(), to.key.end());
    frame.push_back(0);  // ECN
    frame.resize(frame.size() + size, 0x5a);
    from.wire->send(frame);
  }

  RelayHub hub{ex(), RelayHub::Bounds{512, {512 * 1024, 16 * 1024 * 1024, 256 * 1024 * 1024}, kWriteLimit}};
};

// A client that reads 2 KiB a second, sent twice as much, keeps its connection for as long as it
// reads (what it cannot take in time is dropped); one that reads nothing is ended once it has
// taken nothing for the write limit, and no sooner.
TEST_F(RelayHubTest, AClientThatReadsSlowlyStaysAndOneThatReadsNothingIsEndedAtTheWriteLimit) {
  struct Case {
    const char* what;
    std::size_t taken_a_second;
  };
  for (const Case c : {Case{"reads 2 KiB a second", 2048}, Case{"reads nothing", 0}}) {
    SCOPED_TRACE(c.what);
    auto sender = connect(1);
    auto reader = connect(2);
    // More than its socket holds at once: the relay's write waits on it from the start.
    for (int i = 0; i < 100; ++i) send_datagram(*sender, *reader, 1000);
    run();
    const auto dropped = hub.figures().dropped;
    int seconds = 0;
    for (; seconds < 600 && !reader->run->done(); ++seconds) {
      for (int i = 0; i < 4; ++i) send_datagram(*sender, *reader, 1000);
      advance(1s);
      reader->wire->take(c.taken_a_second);
      run();
    }
    if (c.taken_a_second > 0) {
      EXPECT_FALSE(reader->run->done()) << "ended after " << seconds << " s";
      EXPECT_EQ(hub.figures().connections, 2u);
      EXPECT_GT(reader->wire->taken, 500u * 2048) << "it was written to all along";
      EXPECT_GT(hub.figures().dropped, dropped) << "what it could not take was kept";
    } else {
      ASSERT_TRUE(reader->run->done());
      EXPECT_EQ(seconds, 30) << "ended after " << seconds << " s";
      EXPECT_EQ(reader->run->get().end, RelayHub::End::Stalled);
      EXPECT_EQ(hub.figures().connections, 1u);
    }
    hub.drop_all(false);
    run();
  }
}

// A client whose queue others keep full, and which reads nothing, is still read: what it sends
// goes on.
TEST_F(RelayHubTest, OthersWhoFillAClientsQueueDoNotKeepItFromBeingRead) {
  auto flooder = connect(1);
  auto stuck = connect(2);
  auto peer = connect(3);
  // Frames of 1 KiB each (a datagram of 990 bytes and its header), so that they fill its bound of
  // bytes to the last.
  const auto dropped = hub.figures().dropped;
  for (int i = 0; i < 2000 && hub.figures().dropped == dropped; ++i) {
    send_datagram(*flooder, *stuck, 990);
    run();
  }
  ASSERT_GT(hub.figures().dropped, dropped) << "its queue never filled";

  // (The message it was waiting for when the queue filled is read either way.)
  for (int i = 0; i < 3; ++i) send_datagram(*stuck, *peer, 100);
  run();
  std::size_t from_stuck = 0;
  for (const auto& m : messages_in(peer->wire->take(SIZE_MAX))) {
    if (m.size() > 33 && m[0] == static_cast<std::uint8_t>(FrameType::RelayToClientDatagram) &&
        std::equal(stuck->key.begin(), stuck->key.end(), m.begin() + 1))
      ++from_stuck;
  }
  EXPECT_EQ(from_stuck, 3u) << "what the client sent was not read";
  hub.drop_all(false);
  run();
}

}  // namespace
}  // namespace servers
