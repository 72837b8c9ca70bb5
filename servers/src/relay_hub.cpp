#include "servers/relay_hub.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "pellok_relay/protos/frame_type.hpp"

namespace servers {

namespace {

namespace ws = pellok_relay::ws;
using Bytes = std::vector<std::uint8_t>;
using pellok_relay::protos::FrameType;
using pellok_relay::protos::frame_of;

constexpr std::size_t kIdOffset = 1;      // the endpoint id follows the one-byte type
constexpr std::size_t kFrameHeader = 33;  // type and id
constexpr std::size_t kWriteBatch = 64;   // frames gathered into one write

// Tells a sender that `key` has gone.
Bytes endpoint_gone(const RelayHub::Key& key) {
  return frame_of(FrameType::EndpointGone, key);
}

}  // namespace

// One authenticated relay connection.
struct RelayHub::Client {
  Key key{};
  std::unique_ptr<ws::WebSocket> socket;
  runtime::Sender<Bytes> out;
  std::set<Key> sent_to;  // destinations to tell when they leave
  // Set once it ended for a reason of the relay's (it was replaced or dropped).
  std::optional<End> ended;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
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
  }
  return "unknown";
}

RelayHub::RelayHub(boost::asio::any_io_executor executor, std::size_t queue)
    : executor_(std::move(executor)), queue_(std::max<std::size_t>(queue, 1)) {}

RelayHub::~RelayHub() = default;

RelayHub::Figures RelayHub::figures() const noexcept {
  Figures f = figures_;
  f.connections = clients_.size();
  return f;
}

runtime::Awaitable<RelayHub::Outcome> RelayHub::run(std::unique_ptr<ws::WebSocket> socket, Key key, Confirm confirm) {
  auto [tx, rx] = runtime::channel<Bytes>(queue_);
  auto client = std::make_shared<Client>();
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
    writer.abort();
  }
  if (auto it = clients_.find(key); it != clients_.end() && it->second == client) {
    clients_.erase(it);
    retire(client);
  }
  co_return Outcome{client->ended.value_or(end), client->bytes_in, client->bytes_out};
}

void RelayHub::retire(const std::shared_ptr<Client>& client) {
  for (const auto& [k, other] : clients_) {
    if (other == client || other->sent_to.erase(client->key) == 0) continue;
    enqueue(*other, endpoint_gone(client->key));
  }
}

void RelayHub::enqueue(Client& client, Bytes frame) {
  if (client.out.try_send(std::move(frame)) != runtime::TrySend::Sent) ++figures_.dropped;
}

runtime::Awaitable<void> RelayHub::write_loop(std::shared_ptr<Client> client, runtime::Receiver<Bytes> rx) {
  for (;;) {
    auto frame = co_await rx.recv();
    if (!frame) co_return;
    std::size_t batch = 0;
    for (;;) {
      client->bytes_out += frame->size();
      if (!client->socket->queue(ws::Opcode::Binary, *frame)) co_return;
      if (++batch == kWriteBatch) break;
      std::optional<Bytes> more;
      if (rx.try_recv(more) != runtime::TryRecv::Received) break;
      frame = std::move(more);
    }
    const auto flushed = co_await client->socket->flush();
    if (!flushed) {
      // The reader learns of it from the stream, which ends now.
      client->socket->stream().close();
      co_return;
    }
  }
}

runtime::Awaitable<RelayHub::End> RelayHub::read_loop(std::shared_ptr<Client> client) {
  for (;;) {
    auto message = co_await client->socket->next();
    if (client->ended) co_return *client->ended;
    if (!message) {
      co_return message.error().is(ws::WebSocketErrc::Io) ? End::Broken : End::ProtocolError;
    }
    if (!*message) co_return End::Closed;
    auto& m = **message;
    if (m.opcode == ws::Opcode::Close) co_return End::Closed;
    if (m.opcode != ws::Opcode::Binary) continue;
    client->bytes_in += m.payload.span().size();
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
          enqueue(*client, endpoint_gone(to));
          break;
        }
        Bytes frame(kFrameHeader + rest.size() - 32);
        frame[0] = static_cast<std::uint8_t>(typed->type == FrameType::ClientToRelayDatagram
                                                 ? FrameType::RelayToClientDatagram
                                                 : FrameType::RelayToClientDatagramBatch);
        std::copy(client->key.begin(), client->key.end(), frame.begin() + kIdOffset);
        std::copy(rest.begin() + 32, rest.end(), frame.begin() + kFrameHeader);
        client->sent_to.insert(to);
        figures_.forwarded_bytes += frame.size();
        ++figures_.forwarded_frames;
        enqueue(*dest->second, std::move(frame));
        break;
      }
      case FrameType::Ping: {
        if (rest.size() != 8) co_return End::BadFrame;
        enqueue(*client, frame_of(FrameType::Pong, rest));
        break;
      }
      case FrameType::Pong:
        break;
      default:
        // A frame no client sends: end the connection.
        client->socket->queue_close(1002);
        (void)co_await client->socket->flush();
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
      client->socket->queue_close(1001);
      boost::asio::co_spawn(
          executor_,
          [](std::shared_ptr<Client> c) -> runtime::Awaitable<void> {
            (void)co_await c->socket->flush();
            (void)co_await c->socket->stream().shutdown();
          }(client),
          boost::asio::detached);
    } else {
      client->socket->stream().close();
    }
  }
}

void RelayHub::send_to_all(std::span<const std::uint8_t> frame) {
  for (auto& [key, client] : clients_) enqueue(*client, Bytes(frame.begin(), frame.end()));
}

}  // namespace servers
