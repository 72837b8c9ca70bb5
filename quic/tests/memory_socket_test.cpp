// The endpoint over a datagram socket that is not UDP at all: an in-memory hub whose
// addresses are mapped IPv6 addresses, as a relay or custom transport hands them to QUIC.

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>

#include "harness.hpp"

namespace quic::test {
namespace {

class MemorySocket;

// Holds plain pointers: a socket enters itself on construction and leaves in close(), which its
// destructor also calls, so no entry outlives its socket.
struct Hub {
  std::map<Address, MemorySocket*> sockets;
};

class MemorySocket final : public DatagramSocket {
 public:
  // The timer's expiry is the end of time, so a wait on it ends only through cancel(), which makes
  // it a wake-up signal.
  MemorySocket(boost::asio::any_io_executor ex, std::shared_ptr<Hub> hub, Address self)
      : hub_(std::move(hub)), self_(self), wake_(ex, std::chrono::steady_clock::time_point::max()) {
    hub_->sockets[self_] = this;
  }
  ~MemorySocket() override { close(); }

  boost::asio::awaitable<std::error_code> receive(std::span<std::uint8_t> buffer, RecvMeta& meta) override {
    // A wake-up only means that something may have changed, so each pass checks the closed flag
    // and the queue again.
    for (int spins = 0; spins < 1'000'000; ++spins) {
      if (closed_) co_return std::make_error_code(std::errc::operation_canceled);
      if (!queue_.empty()) {
        auto [from, data] = std::move(queue_.front());
        queue_.pop_front();
        // As with UDP, a datagram longer than the buffer is cut and its rest is lost.
        std::size_t n = std::min(buffer.size(), data.size());
        std::copy_n(data.begin(), n, buffer.begin());
        meta = RecvMeta{};
        meta.source = from;
        meta.length = n;
        // A stride equal to the length marks the buffer as one datagram, in line with
        // max_receive_segments().
        meta.stride = n;
        meta.destination = self_.address();
        co_return std::error_code{};
      }
      boost::system::error_code ec;
      // The cancelled wait reports an error, which is caught in ec instead of thrown and then
      // ignored, as it is the normal way to wake.
      co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    co_return std::make_error_code(std::errc::operation_canceled);
  }
  // Delivery is a direct append to the receiver's queue. A batch is cut into separate datagrams:
  // 3000 bytes with a segment size of 1200 arrive as 1200, 1200 and 600.
  SendStatus try_send(const Transmit& t) override {
    auto it = hub_->sockets.find(t.destination);
    if (it == hub_->sockets.end()) return SendStatus::Failed;
    std::size_t seg = t.segment_size.value_or(t.contents.size());
    for (std::size_t off = 0; off < t.contents.size(); off += seg) {
      auto part = t.contents.subspan(off, std::min(seg, t.contents.size() - off));
      it->second->queue_.emplace_back(self_, std::vector<std::uint8_t>(part.begin(), part.end()));
    }
    // One wake-up serves the whole batch, since later receive() calls find the queue filled and do
    // not wait.
    it->second->wake_.cancel();
    return SendStatus::Sent;
  }
  // Completes at once because try_send() never returns WouldBlock.
  boost::asio::awaitable<void> writable() override { co_return; }
  std::optional<Address> local_address() const override { return self_; }
  std::size_t max_transmit_segments() const override { return 8; }
  std::size_t max_receive_segments() const override { return 1; }
  bool may_fragment() const override { return false; }
  void close() override {
    if (closed_) return;
    // Set before the cancel, so that a receive() woken by it sees the flag and returns
    // operation_canceled.
    closed_ = true;
    hub_->sockets.erase(self_);
    wake_.cancel();
  }

 private:
  std::shared_ptr<Hub> hub_;
  Address self_;
  boost::asio::steady_timer wake_;
  std::deque<std::pair<Address, std::vector<std::uint8_t>>> queue_;
  bool closed_ = false;
};

// Both endpoints know only the hub's IPv6 addresses. The handshake and a bulk transfer must work
// over them, and each side must report the other's address unchanged.
TEST(MappedAddresses, AreOrdinaryPeersOverACustomSocket) {
  Peers p;
  auto hub = std::make_shared<Hub>();
  Address server_addr(boost::asio::ip::make_address("fd15:70a:510b:1::7"), 12345);
  Address client_addr(boost::asio::ip::make_address("fd15:70a:510b:0:ffff:ffff:ffff:ffff"), 12345);
  p.start(std::make_unique<MemorySocket>(p.ioc.get_executor(), hub, server_addr),
          std::make_unique<MemorySocket>(p.ioc.get_executor(), hub, client_addr));
  EXPECT_EQ(p.server_address(), server_addr);
  auto [c, s] = drive(p.ioc, p.connect(p.options()));
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->remote_address(), client_addr);
  EXPECT_EQ(c->remote_address(), server_addr);
  auto task = [&]() -> boost::asio::awaitable<void> {
    auto a = co_await c->open_bi();
    EXPECT_TRUE(a);
    std::vector<std::uint8_t> data(200'000);
    // The low byte of i * 7 takes all 256 values before it repeats, so data that is shifted or
    // swapped is likely to show in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    // The stream is written and finished before the server accepts it, so write_all has to
    // complete while nobody reads yet.
    EXPECT_TRUE(co_await a->send.write_all(data));
    EXPECT_TRUE(a->send.finish());
    auto b = co_await s->accept_bi();
    EXPECT_TRUE(b);
    std::vector<std::uint8_t> got(data.size());
    EXPECT_TRUE(co_await b->recv.read_exact(got));
    EXPECT_EQ(got, data);
  };
  drive(p.ioc, task());
}

}  // namespace
}  // namespace quic::test
