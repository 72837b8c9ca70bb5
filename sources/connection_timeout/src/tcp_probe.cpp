#include "connection_timeout/tcp_probe.hpp"

#include <memory>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "concurrency_support/one_shot_continuation.hpp"
#include "connection_timeout/connection_timeout.hpp"

namespace connection_timeout {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One connection attempt: name resolution, then the TCP handshake. Every
// outcome is delivered to the one-shot: true only for an established
// connection.
struct Attempt : std::enable_shared_from_this<Attempt> {
  Attempt(const runtime::Executor& ex, std::shared_ptr<concurrency_support::OneShotContinuation<bool>> result)
      : strand(asio::make_strand(ex)), resolver(strand), socket(strand), oneShot(std::move(result)) {}

  void start(std::string host, std::uint16_t port) {
    asio::post(strand, [self = shared_from_this(), host = std::move(host), port] {
      if (self->stopped) return;
      boost::system::error_code ec;
      const auto address = asio::ip::make_address(host, ec);
      if (!ec) {
        self->connect(tcp::endpoint(address, port));
        return;
      }
      self->resolver.async_resolve(
          host, std::to_string(port),
          [self](const boost::system::error_code& error, tcp::resolver::results_type found) {
            if (error || self->stopped || found.empty()) {
              self->oneShot->resume(false);
              return;
            }
            asio::async_connect(self->socket, found,
                                [self](const boost::system::error_code& e, const tcp::endpoint&) {
                                  self->oneShot->resume(!e && !self->stopped);
                                });
          });
    });
  }

  void connect(const tcp::endpoint& endpoint) {
    socket.async_connect(endpoint, [self = shared_from_this()](const boost::system::error_code& e) {
      self->oneShot->resume(!e && !self->stopped);
    });
  }

  // Cancels the attempt and closes the socket, on the attempt's strand.
  void cancel() {
    asio::post(strand, [self = shared_from_this()] {
      self->stopped = true;
      self->resolver.cancel();
      boost::system::error_code ignored;
      self->socket.close(ignored);
    });
  }

  asio::strand<runtime::Executor> strand;
  tcp::resolver resolver;
  tcp::socket socket;
  std::shared_ptr<concurrency_support::OneShotContinuation<bool>> oneShot;
  bool stopped = false;
};

}  // namespace

boost::asio::awaitable<bool> tcpPortAccepts(std::string host, std::uint16_t port, runtime::Duration timeout,
                                            runtime::Executor io) {
  if (port == 0) co_return false;
  if (!io) io = detail::default_task_executor();

  auto oneShot = std::make_shared<concurrency_support::OneShotContinuation<bool>>();
  auto attempt = std::make_shared<Attempt>(io, oneShot);
  attempt->start(std::move(host), port);

  // Named first: docs/compiler-notes.md, "A temporary in a co_await expression is destroyed
  // twice when the coroutine throws later".
  std::function<boost::asio::awaitable<bool>()> operation = [oneShot] { return oneShot->wait(); };
  std::function<boost::asio::awaitable<void>(bool)> discard = [](bool) -> boost::asio::awaitable<void> {
    co_return;
  };
  std::exception_ptr timeoutError = runtime::cancelled_error();
  bool answer = false;
  try {
    answer = co_await withConnectionTimeout<bool>(timeout, nullptr, timeoutError, discard, operation, io);
  } catch (...) {
    answer = false;  // time limit or cancellation: no connection
  }
  // Always: close the connection, then release a waiter that still waits.
  attempt->cancel();
  oneShot->resume(false);
  co_return answer;
}

}  // namespace connection_timeout
