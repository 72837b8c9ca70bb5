/*
 * Adapts QUIC connections, streams, datagrams and incoming attempts to the interfaces that the
 * pumps, the control protocol, the media relay and the host's accept loop use. An attempt from
 * next_attempt is accepted into a peer connection, which then hands out control streams, session
 * streams and a datagram link. The wrappers hold their QUIC handles by value. The control stream
 * keeps the text of a QUIC error; the other wrappers reduce a failure to false, 0, nullopt or a
 * null pointer.
 */
#include "quic_link.hpp"

#include <algorithm>
#include <utility>

namespace ambrel_core::quic_link {
namespace {

// A QUIC stream as a byte stream of the pumps; `Base` is the interface it serves.
template <class Base>
class QuicByteStream : public Base {
 public:
  explicit QuicByteStream(quic::BiStream stream) : stream_(std::move(stream)) {}

  forward::Awaitable<bool> send(std::span<const std::uint8_t> bytes) override {
    auto written = co_await stream_.send.write_all(bytes);
    co_return written.has_value();
  }

  // Ends the sending side without waiting for the peer; settled does the waiting.
  bool finish() override { return stream_.send.finish().has_value(); }

  forward::Awaitable<void> settled() override {
    // Stopped, acknowledged or the connection's failure: all mean the same here.
    auto ignored = co_await stream_.send.stopped();
    (void)ignored;
  }

  // A failed read and a read without a count both come back as 0, so the caller sees a single kind
  // of end and cannot learn the cause here.
  forward::Awaitable<std::size_t> receive(std::span<std::uint8_t> buffer) override {
    auto read = co_await stream_.recv.read_some(buffer);
    if (!read || !*read) co_return 0;
    co_return **read;
  }

  bool more_received() const override { return stream_.recv.has_buffered(); }

 protected:
  // Protected because QuicSessionStream reads from it directly.
  quic::BiStream stream_;
};

using QuicPeerStream = QuicByteStream<forward::PeerStream>;

// A session stream also reads its request whole.
class QuicSessionStream final : public QuicByteStream<host::SessionStream> {
 public:
  using QuicByteStream::QuicByteStream;
  // False means that the buffer was not filled whole, so its contents must not be used as a
  // request.
  forward::Awaitable<bool> read_exact(std::span<std::uint8_t> out) override {
    auto read = co_await stream_.recv.read_exact(out);
    co_return read.has_value();
  }
};

class QuicDatagrams final : public media::DatagramLink {
 public:
  explicit QuicDatagrams(quic::Connection connection) : connection_(std::move(connection)) {}

  std::optional<std::size_t> max_datagram_size() const override { return connection_.max_datagram_size(); }

  // The result is dropped: a datagram that cannot be sent is simply lost, and the caller must not
  // count on delivery.
  void send_datagram(std::span<const std::uint8_t> datagram) override {
    auto ignored = connection_.send_datagram(datagram);
    (void)ignored;
  }

  media::Awaitable<std::optional<Bytes>> read_datagram() override {
    auto read = co_await connection_.read_datagram();
    if (!read) co_return std::nullopt;
    co_return std::move(*read);
  }

 private:
  quic::Connection connection_;
};

}  // namespace

std::unique_ptr<forward::PeerStream> peer_stream(quic::BiStream stream) {
  return std::make_unique<QuicPeerStream>(std::move(stream));
}

std::shared_ptr<media::DatagramLink> datagram_link(quic::Connection connection) {
  return std::make_shared<QuicDatagrams>(std::move(connection));
}

}  // namespace ambrel_core::quic_link

namespace ambrel_core::quic_link {
namespace {

// Differs from QuicByteStream in its errors: a failure becomes AmbrelError::stream with the QUIC
// error's text, so that a control exchange can report what went wrong.
class QuicControlStream final : public control::BiStream {
 public:
  explicit QuicControlStream(quic::BiStream stream) : stream_(std::move(stream)) {}
  control::Awaitable<Result<>> read_exact(std::span<std::uint8_t> out) override {
    auto read = co_await stream_.recv.read_exact(out);
    if (!read) co_return AmbrelError::stream(read.error().to_string());
    co_return Result<>{};
  }
  control::Awaitable<Result<>> write_all(std::span<const std::uint8_t> bytes) override {
    auto written = co_await stream_.send.write_all(bytes);
    if (!written) co_return AmbrelError::stream(written.error().to_string());
    co_return Result<>{};
  }
  // A coroutine only to fit the interface: it awaits nothing, so success does not mean that the
  // peer has received the data.
  control::Awaitable<Result<>> finish() override {
    auto finished = stream_.send.finish();
    if (!finished) co_return AmbrelError::stream(finished.error().to_string());
    co_return Result<>{};
  }

 private:
  quic::BiStream stream_;
};

class QuicPeerConnection final : public host::PeerConnection {
 public:
  explicit QuicPeerConnection(quic::Connection connection) : connection_(std::move(connection)) {}

  Key remote_id() const override {
    Key id{};
    if (auto key = connection_.peer_public_key()) std::copy(key->begin(), key->end(), id.begin());
    return id;
  }
  // Both ends derive the same bytes only if they pass the same label and the same, here empty,
  // context. A result that is not exactly 32 bytes gives nullopt rather than a partly filled key.
  std::optional<Key> export_keying_material(std::string_view label) override {
    auto bytes = connection_.export_keying_material(label, {}, 32);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    Key out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
  }
  control::Awaitable<std::unique_ptr<control::BiStream>> open_bi() override {
    auto opened = co_await connection_.open_bi();
    if (!opened) co_return nullptr;
    co_return std::make_unique<QuicControlStream>(std::move(*opened));
  }
  // Draws on the same incoming streams as accept_session: a stream taken by one is not seen by the
  // other, so the caller must know which kind it expects next.
  control::Awaitable<std::unique_ptr<control::BiStream>> accept_bi() override {
    auto accepted = co_await connection_.accept_bi();
    if (!accepted) co_return nullptr;
    co_return std::make_unique<QuicControlStream>(std::move(*accepted));
  }
  control::Awaitable<void> closed() override {
    auto ignored = co_await connection_.closed();
    (void)ignored;
  }
  void close(std::uint64_t code, std::string_view reason) override { connection_.close(code, reason); }
  std::string alpn() const override { return connection_.alpn(); }
  host::Awaitable<std::unique_ptr<host::SessionStream>> accept_session() override {
    auto accepted = co_await connection_.accept_bi();
    if (!accepted) co_return nullptr;
    co_return std::make_unique<QuicSessionStream>(std::move(*accepted));
  }
  // The link gets its own copy of the connection handle, so it may outlive this object.
  std::shared_ptr<media::DatagramLink> datagrams() override { return datagram_link(connection_); }

 private:
  quic::Connection connection_;
};

class QuicIncomingAttempt final : public host::IncomingAttempt {
 public:
  explicit QuicIncomingAttempt(quic::Incoming incoming) : incoming_(std::move(incoming)) {}
  // A null pointer stands for an attempt that did not become a connection; it says nothing about
  // the endpoint, unlike the null from next_attempt.
  host::Awaitable<std::shared_ptr<host::PeerConnection>> accept() override {
    auto connection = co_await incoming_.accept();
    if (!connection) co_return nullptr;
    co_return std::make_shared<QuicPeerConnection>(std::move(*connection));
  }

 private:
  quic::Incoming incoming_;
};

}  // namespace

std::shared_ptr<host::PeerConnection> peer_connection(quic::Connection connection) {
  return std::make_shared<QuicPeerConnection>(std::move(connection));
}

std::unique_ptr<host::IncomingAttempt> incoming_attempt(quic::Incoming incoming) {
  return std::make_unique<QuicIncomingAttempt>(std::move(incoming));
}

}  // namespace ambrel_core::quic_link
namespace ambrel_core::quic_link {
namespace {
// Takes the endpoint by value, so that the coroutine's frame owns a handle for as long as it
// waits.
host::Awaitable<std::unique_ptr<host::IncomingAttempt>> next_of(quic::Endpoint endpoint) {
  auto incoming = co_await endpoint.accept();
  if (!incoming) co_return nullptr;
  co_return incoming_attempt(std::move(*incoming));
}
}  // namespace

host::NextAttempt next_attempt(quic::Endpoint endpoint) {
  // The lambda returns a coroutine instead of being one: a coroutine lambda would reach its
  // capture through the lambda object, which may be gone by the time it resumes.
  return [endpoint] { return next_of(endpoint); };
}
}  // namespace ambrel_core::quic_link
