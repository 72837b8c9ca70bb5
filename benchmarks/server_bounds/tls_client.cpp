#include "tls_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "pellok_http/stream_errors.hpp"
#include "pellok_http/tcp_stream.hpp"
#include "pellok_http/tls_stream.hpp"
#include "runtime/task.hpp"
#include "runtime/until.hpp"
#include "tls/x509.hpp"

namespace bench_server_bounds {

namespace asio = boost::asio;
using runtime::Awaitable;

asio::ip::address loopback() {
  return asio::ip::make_address("127.0.0.1");
}

pellok_relay::TcpConnector connector_from(asio::ip::address source) {
  // The coroutine reads source from the lambda object, not from its own frame, so the connector
  // must live until the dial ends. connect_now awaits it within the expression that makes it.
  return [source](
             asio::ip::address address,
             std::uint16_t port) -> Awaitable<diagnostics::Result<std::unique_ptr<pellok_http::ByteStream>>> {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    socket.open(asio::ip::tcp::v4(), ec);
    // Port 0 lets the kernel pick a free port. Each step runs only while ec is clear, so the error
    // returned is that of the first step that failed.
    if (!ec) socket.bind({source, 0}, ec);
    if (!ec) co_await socket.async_connect({address, port}, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return pellok_http::io_error(ec);
    auto tcp = pellok_http::TcpStream::adopt(std::move(socket));
    if (!tcp) co_return std::move(tcp).error();
    co_return std::unique_ptr<pellok_http::ByteStream>(std::move(*tcp));
  };
}

pellok_relay::RelayClient relay_client(const Setup& setup, std::uint16_t port, asio::ip::address source) {
  return pellok_relay::RelayClient{
      *pellok_relay::RelayUrl::parse("https://127.0.0.1:" + std::to_string(port) + "/"),
      setup.tls,
      std::nullopt,
      std::nullopt,
      pellok_relay::StreamDialer{pellok_dns::DnsResolver::create(), connector_from(source)},
      {},
      std::make_shared<const pellok_relay::SecretKey>(pellok_relay::SecretKey::generate())};
}

Awaitable<std::vector<RelayConnection>> dial_relay_connections(
    const Setup& setup, std::uint16_t port, std::size_t count,
    std::function<asio::ip::address(std::size_t)> source) {
  std::vector<std::optional<RelayConnection>> slots(count);  // in the order asked, as they come
  std::size_t started = 0;
  std::string failure;
  auto ex = co_await asio::this_coro::executor;
  // The workers share started, slots and failure by reference and without a lock, which relies on
  // the executor running them one at a time.
  auto worker = [&]() -> Awaitable<void> {
    while (started < count && failure.empty()) {
      // Nothing suspends between the check and this increment, so no index is taken twice. With a
      // count of 20, the workers take 0 to 15 and the first to finish takes 16.
      const std::size_t i = started++;
      const auto settings = relay_client(setup, port, source(i));
      auto r = co_await runtime::within(std::chrono::seconds(10), pellok_relay::connect(settings));
      // An empty r means that the time ran out; an r that holds an error means that the dial
      // itself failed.
      if (!r || !*r) {
        failure = r ? r->error().to_string() : "no connection within 10 s";
        co_return;
      }
      slots[i].emplace(RelayConnection{std::move((*r)->conn), settings.secret_key->public_key()});
    }
  };
  std::vector<runtime::Task<void>> workers;
  for (int i = 0; i < 16; ++i) workers.push_back(runtime::spawn<void>(ex, worker()));
  // Join all workers before throwing, as they refer to locals of this frame.
  for (auto& w : workers) co_await w.join();
  if (!failure.empty()) throw std::runtime_error("a relay connection failed: " + failure);
  std::vector<RelayConnection> all;
  all.reserve(count);
  // Without a failure the workers ran until every index was taken and its slot filled, so each
  // slot holds a value here.
  for (auto& s : slots) all.push_back(std::move(*s));
  co_return all;
}

namespace {

Awaitable<std::unique_ptr<pellok_http::ByteStream>> connect_now(const Setup& setup, std::uint16_t port,
                                                                asio::ip::address source) {
  auto tcp = co_await connector_from(source)(loopback(), port);
  if (!tcp) co_return nullptr;
  auto secured = co_await pellok_http::TlsStream::connect(std::move(*tcp), *setup.tls,
                                                          *tls::ServerIdentity::parse("127.0.0.1"));
  if (!secured) co_return nullptr;
  co_return std::unique_ptr<pellok_http::ByteStream>(std::move(*secured));
}

Awaitable<int> status_now(pellok_http::ByteStream& stream) {
  std::string seen;
  std::uint8_t buf[4096];
  // One read may bring more than the status line; the surplus is dropped with seen, so a later
  // reader of the stream won't get it.
  while (seen.find("\r\n") == std::string::npos && seen.size() < 4096) {
    auto n = co_await stream.read_some(buf);
    if (!n || *n == 0) break;
    seen.append(reinterpret_cast<const char*>(buf), *n);
  }
  // In "HTTP/1.1 200" the digits stand at 9 to 11, hence the minimum of 12 characters.
  if (seen.rfind("HTTP/1.", 0) != 0 || seen.size() < 12) co_return 0;
  co_return std::atoi(seen.substr(9, 3).c_str());
}

}  // namespace

Awaitable<std::unique_ptr<pellok_http::ByteStream>> tls_connect(const Setup& setup, std::uint16_t port,
                                                                asio::ip::address source) {
  auto made = co_await runtime::within(std::chrono::seconds(10), connect_now(setup, port, source));
  if (!made) co_return nullptr;
  co_return std::move(*made);
}

Awaitable<int> read_status(pellok_http::ByteStream& stream, runtime::Duration limit) {
  auto status = co_await runtime::within(limit, status_now(stream));
  co_return status.value_or(0);
}

Awaitable<bool> write_text(pellok_http::ByteStream& stream, const std::string& text) {
  // The bytes are passed as a view of text, so the caller must keep it alive until the write ends.
  auto r = co_await stream.write_one({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  co_return static_cast<bool>(r);
}

}  // namespace bench_server_bounds
