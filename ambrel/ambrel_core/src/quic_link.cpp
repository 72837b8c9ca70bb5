#include "ambrel_core/quic_link.hpp"

#include <utility>

namespace ambrel_core::quic_link {
namespace {

class QuicPeerStream final : public forward::PeerStream {
 public:
  explicit QuicPeerStream(quic::BiStream stream) : stream_(std::move(stream)) {}

  forward::Awaitable<bool> send(std::span<const std::uint8_t> bytes) override {
    auto written = co_await stream_.send.write_all(bytes);
    co_return written.has_value();
  }

  bool finish() override { return stream_.send.finish().has_value(); }

  forward::Awaitable<void> settled() override {
    // Stopped, acknowledged or the connection's failure: all mean the same here.
    auto ignored = co_await stream_.send.stopped();
    (void)ignored;
  }

  forward::Awaitable<std::size_t> receive(std::span<std::uint8_t> buffer) override {
    auto read = co_await stream_.recv.read_some(buffer);
    if (!read || !*read) co_return 0;
    co_return **read;
  }

 private:
  quic::BiStream stream_;
};

class QuicDatagrams final : public media::DatagramLink {
 public:
  explicit QuicDatagrams(quic::Connection connection) : connection_(std::move(connection)) {}

  std::optional<std::size_t> max_datagram_size() const override { return connection_.max_datagram_size(); }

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
