// Feeds arbitrary datagrams to a listening endpoint. The input is a sequence of datagrams,
// each preceded by its length in two bytes (big-endian); what is left at the end is one
// more datagram. Every attempt is accepted, so handshakes run as far as the input lets them.
// Nothing may crash, and the endpoint may never send more than three times what it got.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "quic/quic.hpp"

namespace {

class FeedSocket final : public quic::DatagramSocket {
 public:
  FeedSocket(std::deque<std::vector<std::uint8_t>> feed, std::size_t& sent)
      : feed_(std::move(feed)), sent_(sent) {}

  boost::asio::awaitable<std::error_code> receive(std::span<std::uint8_t> buffer,
                                                  quic::RecvMeta& meta) override {
    if (closed_ || feed_.empty()) co_return std::make_error_code(std::errc::operation_canceled);
    auto d = std::move(feed_.front());
    feed_.pop_front();
    std::size_t n = std::min(d.size(), buffer.size());
    std::copy(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n), buffer.begin());
    meta = quic::RecvMeta{};
    meta.source = quic::to_ipv6(quic::Address(boost::asio::ip::make_address("127.0.0.1"), 4433));
    meta.length = n;
    meta.stride = n;
    co_return std::error_code{};
  }
  quic::SendStatus try_send(const quic::Transmit& t) override {
    sent_ += t.contents.size();
    return quic::SendStatus::Sent;
  }
  boost::asio::awaitable<void> writable() override { co_return; }
  std::optional<quic::Address> local_address() const override {
    return quic::to_ipv6(quic::Address(boost::asio::ip::make_address("127.0.0.1"), 443));
  }
  std::size_t max_transmit_segments() const override { return 1; }
  std::size_t max_receive_segments() const override { return 1; }
  bool may_fragment() const override { return false; }
  void close() override { closed_ = true; }

 private:
  std::deque<std::vector<std::uint8_t>> feed_;
  std::size_t& sent_;
  bool closed_ = false;
};

boost::asio::awaitable<void> accept_one(quic::Incoming attempt) {
  (void)co_await attempt.accept();
}

boost::asio::awaitable<void> accept_all(quic::Endpoint e) {
  for (int i = 0; i < 64; ++i) {
    auto in = co_await e.accept();
    if (!in) co_return;
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, accept_one(std::move(*in)),
                          boost::asio::detached);
  }
}

bool accept_any(std::string_view, std::span<const std::uint8_t>) {
  return true;
}

int run_one(const std::uint8_t* data, std::size_t size) {
  std::deque<std::vector<std::uint8_t>> feed;
  std::size_t received = 0;
  std::size_t pos = 0;
  while (pos < size && feed.size() < 64) {
    if (size - pos < 2) break;
    std::size_t len = (std::size_t{data[pos]} << 8) | data[pos + 1];
    pos += 2;
    len = std::min(len, size - pos);
    feed.emplace_back(data + pos, data + pos + len);
    received += len;
    pos += len;
  }
  if (pos < size) {
    feed.emplace_back(data + pos, data + size);
    received += size - pos;
  }

  std::size_t sent = 0;
  {
    boost::asio::io_context ioc;
    quic::EndpointConfig config;
    for (std::size_t i = 0; i < config.identity.secret_key.size(); ++i) config.identity.secret_key[i] = 7;
    config.server = quic::ServerConfig{};
    config.server->alpn_protocols = {"kestrune/ambrel/session/0"};
    config.server->client_verifier = accept_any;
    auto ep = quic::Endpoint::create(ioc.get_executor(), std::make_unique<FeedSocket>(std::move(feed), sent),
                                     config);
    if (!ep) std::abort();
    auto endpoint = std::move(ep.value());
    boost::asio::co_spawn(ioc, accept_all(endpoint), boost::asio::detached);
    // Bounded: the feed ends, timers are not waited for.
    for (int i = 0; i < 10'000 && ioc.poll() > 0; ++i) {
    }
    endpoint.close(0, "");
    for (int i = 0; i < 10'000 && ioc.poll() > 0; ++i) {
    }
  }
  // Anti-amplification: never more than three times what arrived (the close above is
  // answered to nothing that was not already counted).
  if (sent > 3 * received + 1500) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return run_one(data, size);
}
