#include "this_machine/tcp_probe.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/time.hpp"

namespace this_machine {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Name resolution when needed, then the handshake; true only for an
// established connection, which closes again as the attempt ends.
runtime::Awaitable<bool> connects(std::string host, std::uint16_t port) {
  const auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    co_await socket.async_connect(tcp::endpoint(address, port),
                                  asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  tcp::resolver resolver(ex);
  const auto found = co_await resolver.async_resolve(host, std::to_string(port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
  if (ec || found.empty()) co_return false;
  co_await asio::async_connect(socket, found, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace

runtime::Awaitable<bool> tcp_port_accepts(std::string host, std::uint16_t port, runtime::Duration limit) {
  if (port == 0) co_return false;
  // A task of its own, so that the limit does not wait for a name lookup that cannot be
  // cut short; dropping the handle aborts the attempt and closes its socket.
  auto attempt = runtime::spawn<bool>(co_await asio::this_coro::executor, connects(std::move(host), port));
  try {
    co_return co_await runtime::timeout(limit, attempt.join());
  } catch (...) {
    co_return false;  // time limit or cancellation: no connection
  }
}

}  // namespace this_machine
