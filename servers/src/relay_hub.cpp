#include "servers/relay_hub.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "pellok_relay/protos/frame_type.hpp"
#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "servers/stalled_write.hpp"

namespace servers {

namespace {

namespace ws = pellok_relay::ws;
using Bytes = std::vector<std::uint8_t>;
using pellok_relay::protos::FrameType;
using pellok_relay::protos::frame_of;

constexpr std::size_t kIdOffset = 1;      // the endpoint id follows the one-byte type
constexpr std::size_t kFrameHeader = 33;  // type and id
// A write gathers up to so many frames and bytes: the outbox, and the copy TLS makes of it, stay
// small for every connection, however many wait.
constexpr std::size_t kWriteBatch = 64;
constexpr std::size_t kWriteBatchBytes = 128 * 1024;
// Answers to a connection's own frames that may wait for its writer; more, and it is not read
// until they went out.
constexpr std::size_t kAnswersKept = kWriteBatch;
// A connection that has written nothing for so long gives back its buffers.
constexpr auto kIdle = std::chrono::seconds(1);

// Tells a sender that `key` has gone.
Bytes endpoint_gone(const RelayHub::Key& key) {
  return frame_of(FrameType::EndpointGone, key);
}

}  // namespace

// One authenticated relay connection.
struct RelayHub::Client {
  explicit Client(QueuedBytes::Account a) : account(std::move(a)) {}

  Key key{};
  std::unique_ptr<ws::WebSocket> socket;
  // Frames from others for the writer; an empty one only wakes it for an errand.
  runtime::Sender<Bytes> out;
  // Answers to its own frames (EndpointGone for a key nobody holds): apart from what others
  // send it, so that they cannot keep it from being read.
  std::vector<Bytes> answers;
  // The bytes of the frames in `out` and `answers` and of the write under way.
  QueuedBytes::Account account;
  std::set<Key> sent_to;  // destinations to tell when they leave
  // Set once it ended for a reason of the relay's (it was replaced, dropped or stalled).
  std::optional<End> ended;
  // Errands for the writer beside the answers: the latest relay Ping's payload to answer, a close
  // to send.
  std::optional<std::array<std::uint8_t, 8>> pong;
  std::optional<std::uint16_t> close;
  bool woken = false;        // an empty frame waits in `out`
  bool writer_done = false;  // nothing more is written
  bool giving_back = false;  // the writer's wait to give the socket's buffers back runs
  runtime::Notify room;      // the writer gave bytes back, or ended
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;

  [[nodiscard]] bool has_errand() const { return pong || close || !answers.empty(); }
  [[nodiscard]] bool closing() const { return close || socket->closing(); }
  // Its answers hold their bound: what it sends now is not read.
  [[nodiscard]] bool answers_full() const { return answers.size() >= kAnswersKept; }
  // Wakes the writer for an errand; a writer busy with frames finds it after its write.
  void wake() {
    Bytes nothing;
    if (!woken && out.try_send(nothing) == runtime::TrySend::Sent) woken = true;
  }
};

std::string_view RelayHub::describe(End end) {
  switch (end) {
    case End::Closed:
      return "closed by the client";
    case End::Broken:
      return "the connection ended without a close";
    case End::ProtocolError:
      return "the client broke the WebSocket rules or sent an oversized message";
    case End::BadFrame:
      return "the client sent a frame a client must not send";
    case End::Replaced:
      return "replaced by a newer connection for its key";
    case End::Dropped:
      return "ended by the relay";
    case End::Stalled:
      return "the client stopped reading what the relay sent it";
  }
  return "unknown";
}

RelayHub::RelayHub(boost::asio::any_io_executor executor, Bounds bounds, std::function<void()> gave_back)
    : executor_(std::move(executor)),
      bounds_(bounds),
      gave_back_(std::move(gave_back)),
      queued_(bounds.bytes) {
  bounds_.frames = std::max<std::size_t>(bounds_.frames, 1);
}

RelayHub::~RelayHub() = default;

RelayHub::Figures RelayHub::figures() const noexcept {
  Figures f = figures_;
  f.connections = clients_.size();
  f.queued_bytes = queued_.held();
  return f;
}

runtime::Awaitable<RelayHub::Ending> RelayHub::run(std::unique_ptr<ws::WebSocket> socket, Key key,
                                                   boost::asio::ip::address from, Confirm confirm) {
  auto [tx, rx] = runtime::channel<Bytes>(bounds_.frames);
  auto client = std::make_shared<Client>(queued_.open(from));
  client->key = key;
  client->socket = std::move(socket);
  client->out = std::move(tx);
  if (auto old = clients_.find(key); old != clients_.end()) {
    auto older = old->second;
    clients_.erase(old);
    older->ended = End::Replaced;
    older->socket->stream().close();
    retire(older);
  }
  clients_[key] = client;
  End end = End::Broken;
  // Awaited into a local, not in the condition: docs/compiler-notes.md.
  const bool confirmed = co_await confirm(*client->socket);
  if (confirmed) {
    auto writer = runtime::spawn<void>(executor_, write_loop(client, std::move(rx)));
    end = co_await read_loop(client);
    if (client->closing() && !client->writer_done) {
      // The close the reader handed over (or its answer to the client's) goes out with the
      // writer, which ends after it, each write within the write limit.
      client->wake();
      auto written = writer.wait();
      (void)co_await std::move(written);
    }
    writer.abort();
  }
  if (auto it = clients_.find(key); it != clients_.end() && it->second == client) {
    clients_.erase(it);
    retire(client);
  }
  co_return Ending{client->ended.value_or(end), client->bytes_in, client->bytes_out};
}

void RelayHub::retire(const std::shared_ptr<Client>& client) {
  for (const auto& [k, other] : clients_) {
    if (other == client || other->sent_to.erase(client->key) == 0) continue;
    forward(*other, endpoint_gone(client->key));
  }
}

void RelayHub::forward(Client& client, Bytes frame) {
  const std::size_t size = frame.size();
  if (!client.account.take(size)) {
    ++figures_.dropped;
    return;
  }
  if (client.out.try_send(frame) != runtime::TrySend::Sent) {
    client.account.give(size);
    ++figures_.dropped;
  }
}

void RelayHub::answer(Client& client, Bytes frame) {
  client.account.take_anyway(frame.size());
  client.answers.push_back(std::move(frame));
  client.wake();
}

runtime::Awaitable<void> RelayHub::write_loop(std::shared_ptr<Client> client, runtime::Receiver<Bytes> rx) {
  auto& c = *client;
  runtime::Task<void> idle;  // from a write until the connection has gone idle; ends with the writer
  for (;;) {
    std::optional<Bytes> frame;
    if (c.has_errand()) {
      (void)rx.try_recv(frame);
    } else {
      frame = co_await rx.recv();
      if (!frame) break;
    }
    if (c.pong) {
      (void)c.socket->queue(ws::Opcode::Binary, frame_of(FrameType::Pong, *c.pong));
      c.pong.reset();
    }
    std::size_t frames = 0;
    std::size_t bytes = 0;
    if (!c.answers.empty()) {
      // At most kAnswersKept wait, so they all go in this write.
      for (const auto& a : c.answers) {
        bytes += a.size();
        c.bytes_out += a.size();
        (void)c.socket->queue(ws::Opcode::Binary, a);
      }
      frames += c.answers.size();
      std::vector<Bytes>().swap(c.answers);
    }
    while (frame) {
      if (frame->empty()) {
        c.woken = false;
      } else {
        bytes += frame->size();
        c.bytes_out += frame->size();
        // Refused once a close went out: dropped with what still waits.
        (void)c.socket->queue(ws::Opcode::Binary, *frame);
        ++frames;
      }
      if (frames >= kWriteBatch || bytes >= kWriteBatchBytes) break;
      frame.reset();
      if (rx.try_recv(frame) != runtime::TryRecv::Received) break;
    }
    if (c.close) {
      c.socket->queue_close(*c.close);
      c.close.reset();
    }
    bool more = co_await write_gathered(c);
    if (!c.giving_back) {
      c.giving_back = true;
      idle = runtime::spawn<void>(executor_, give_back_when_idle(client));
    }
    c.account.give(bytes);
    c.room.notify_all();
    if (more && c.socket->closing()) {
      // What the reader queued meanwhile (the answer to the client's close) goes too.
      const bool written = co_await write_gathered(c);
      if (written) (void)co_await c.socket->stream().shutdown();
      more = false;
    }
    if (!more) break;
  }
  // What still waits is never written.
  c.writer_done = true;
  rx.close();
  std::optional<Bytes> left;
  while (rx.try_recv(left) == runtime::TryRecv::Received) c.account.give(left->size());
  for (const auto& a : c.answers) c.account.give(a.size());
  c.answers.clear();
  c.room.notify_all();
}

runtime::Awaitable<bool> RelayHub::write_gathered(Client& c) {
  auto at_once = c.socket->try_flush();
  if (at_once && *at_once) co_return true;
  if (at_once) {
    auto flushing = c.socket->flush();
    auto stalled = until_stalled(c.socket->stream(), bounds_.write_limit);
    auto flushed = co_await runtime::select_biased(std::move(flushing), std::move(stalled));
    if (flushed.index() == 0 && std::get<0>(flushed)) co_return true;
    if (flushed.index() == 1 && !c.ended) c.ended = End::Stalled;
  }
  // The reader learns of it from the stream, which ends now.
  c.socket->stream().close();
  co_return false;
}

runtime::Awaitable<void> RelayHub::give_back_when_idle(std::shared_ptr<Client> client) {
  auto waiting = client->socket->give_back_when_idle(kIdle);
  const std::size_t freed = co_await std::move(waiting);
  client->giving_back = false;
  if (freed > 0 && gave_back_) gave_back_();
}

runtime::Awaitable<RelayHub::End> RelayHub::read_loop(std::shared_ptr<Client> client) {
  auto& c = *client;
  for (;;) {
    if (c.answers_full() && !c.writer_done) {
      // Nothing more is read while its answers fill their room: what it asks for waits for it.
      co_await c.room.wait_until([&c] { return !c.answers_full() || c.writer_done; });
    }
    auto message = co_await c.socket->next();
    if (c.ended) co_return *c.ended;
    if (!message) {
      co_return message.error().is(ws::WebSocketErrc::Io) ? End::Broken : End::ProtocolError;
    }
    if (!*message) co_return End::Closed;
    auto& m = **message;
    if (m.opcode == ws::Opcode::Close) co_return End::Closed;
    if (m.opcode == ws::Opcode::Ping) {
      // Its pong waits in the socket for the writer's next write.
      c.wake();
      continue;
    }
    if (m.opcode != ws::Opcode::Binary) continue;
    c.bytes_in += m.payload.span().size();
    auto typed = pellok_relay::protos::read_frame_type(m.payload.span());
    if (!typed) co_return End::BadFrame;
    const auto rest = typed->rest;
    switch (typed->type) {
      case FrameType::ClientToRelayDatagram:
      case FrameType::ClientToRelayDatagramBatch: {
        if (rest.size() < 32 + 1 + 1) co_return End::BadFrame;
        Key to{};
        std::copy_n(rest.begin(), 32, to.begin());
        auto dest = clients_.find(to);
        if (dest == clients_.end()) {
          answer(c, endpoint_gone(to));
          break;
        }
        Bytes frame(kFrameHeader + rest.size() - 32);
        frame[0] = static_cast<std::uint8_t>(typed->type == FrameType::ClientToRelayDatagram
                                                 ? FrameType::RelayToClientDatagram
                                                 : FrameType::RelayToClientDatagramBatch);
        std::copy(c.key.begin(), c.key.end(), frame.begin() + kIdOffset);
        std::copy(rest.begin() + 32, rest.end(), frame.begin() + kFrameHeader);
        c.sent_to.insert(to);
        figures_.forwarded_bytes += frame.size();
        ++figures_.forwarded_frames;
        forward(*dest->second, std::move(frame));
        break;
      }
      case FrameType::Ping: {
        if (rest.size() != 8) co_return End::BadFrame;
        std::array<std::uint8_t, 8> data{};
        std::copy_n(rest.begin(), 8, data.begin());
        // A ping that comes before the last one's pong went out replaces it.
        c.pong = data;
        c.wake();
        break;
      }
      case FrameType::Pong:
        break;
      default:
        // A frame no client sends: the writer ends the connection with a close.
        c.close = 1002;
        c.wake();
        co_return End::BadFrame;
    }
  }
}

void RelayHub::drop_all(bool clean) {
  auto all = std::move(clients_);
  clients_.clear();
  for (auto& [key, client] : all) {
    client->ended = End::Dropped;
    if (clean) {
      client->close = 1001;
      client->wake();
    } else {
      client->socket->stream().close();
    }
  }
}

void RelayHub::send_to_all(std::span<const std::uint8_t> frame) {
  for (auto& [key, client] : clients_) forward(*client, Bytes(frame.begin(), frame.end()));
}

}  // namespace servers
