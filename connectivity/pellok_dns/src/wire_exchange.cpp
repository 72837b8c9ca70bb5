/*
 * Puts one DNS question to one server over UDP or TCP and returns the decoded outcome or an error.
 * The exchange functions own the socket and run an inner coroutine under runtime::until, whose
 * empty result becomes a Timeout error. The inner coroutines set no time limit themselves, so they
 * must be run under a deadline. Each question gets a fresh random ID, and read_answer receives the
 * same name, type and ID to match the reply against.
 */
#include "pellok_dns/wire_exchange.hpp"

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "crypto/random.hpp"
#include "pellok_dns/engine_error.hpp"
#include "runtime/time.hpp"
#include "runtime/until.hpp"

namespace pellok_dns {
namespace {

namespace asio = boost::asio;
using runtime::Awaitable;

// Room for the largest UDP answer (a server may ignore our EDNS size).
constexpr std::size_t kUdpBuffer = 65535;

diagnostics::Error transport_error(const boost::system::error_code& ec) {
  return diagnostics::Error(DnsEngineErrc::Transport).with_detail(ec.message());
}

// The name is taken by value so that it lives in the coroutine's own frame across the suspensions.
// The socket is only borrowed and must outlive this coroutine.
Awaitable<diagnostics::Result<ExchangeOutcome>> udp_ask(asio::ip::udp::socket& socket, std::string name,
                                                        std::uint16_t type) {
  const std::uint16_t id = random_message_id();
  auto query = make_query(name, type, id);
  if (!query) co_return diagnostics::Error(DnsEngineErrc::InvalidName).with_source(std::move(query).error());
  boost::system::error_code ec;
  co_await socket.async_send(asio::buffer(*query), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return transport_error(ec);
  std::vector<std::uint8_t> buf(kUdpBuffer);
  // Bounded by the caller's deadline: every datagram that is not ours is dropped.
  for (;;) {
    const std::size_t n =
        co_await socket.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return transport_error(ec);
    auto outcome = read_answer(std::span(buf.data(), n), name, type, id);
    // A datagram that does not match the question, such as a late reply with a different ID, must
    // not end the wait, because the real answer may still follow.
    if (outcome.kind == ExchangeOutcome::Kind::NotOurs) continue;
    // A malformed reply does end it, with no further wait for a better one.
    if (outcome.kind == ExchangeOutcome::Kind::Malformed) co_return diagnostics::Error(DnsEngineErrc::InvalidResponse);
    co_return outcome;
  }
}

Awaitable<diagnostics::Result<ExchangeOutcome>> tcp_ask(asio::ip::tcp::socket& socket,
                                                        asio::ip::tcp::endpoint server, std::string name,
                                                        std::uint16_t type) {
  boost::system::error_code ec;
  co_await socket.async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return transport_error(ec);
  const std::uint16_t id = random_message_id();
  auto query = make_query(name, type, id);
  if (!query) co_return diagnostics::Error(DnsEngineErrc::InvalidName).with_source(std::move(query).error());
  // DNS over TCP puts the message length first, as two bytes with the high one leading: a query of
  // 300 bytes is sent as 1, 44.
  const std::array<std::uint8_t, 2> prefix{static_cast<std::uint8_t>(query->size() >> 8),
                                           static_cast<std::uint8_t>(query->size())};
  // Both buffers go out in one write, length first. They refer to prefix and query, which stay
  // alive in this frame until the write completes.
  const std::array<asio::const_buffer, 2> out{asio::buffer(prefix), asio::buffer(*query)};
  co_await asio::async_write(socket, out, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return transport_error(ec);
  std::array<std::uint8_t, 2> len{};
  co_await asio::async_read(socket, asio::buffer(len), asio::redirect_error(asio::use_awaitable, ec));
  // A server that closes the connection before the full length has arrived is reported as
  // NoResponse, apart from other transport failures.
  if (ec == asio::error::eof) co_return diagnostics::Error(DnsEngineErrc::NoResponse);
  if (ec) co_return transport_error(ec);
  // Two length bytes allow at most 65535, which bounds this allocation. Bytes 1 and 44 give 300.
  std::vector<std::uint8_t> body(static_cast<std::size_t>(len[0] << 8 | len[1]));
  co_await asio::async_read(socket, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
  // Closing partway through the body counts as no response too; the partial message is never
  // decoded.
  if (ec == asio::error::eof) co_return diagnostics::Error(DnsEngineErrc::NoResponse);
  if (ec) co_return transport_error(ec);
  auto outcome = read_answer(body, name, type, id);
  // One question per connection: whatever comes back must answer it.
  if (outcome.kind == ExchangeOutcome::Kind::NotOurs || outcome.kind == ExchangeOutcome::Kind::Malformed)
    co_return diagnostics::Error(DnsEngineErrc::InvalidResponse);
  co_return outcome;
}

}  // namespace

std::uint16_t random_message_id() noexcept {
  const auto b = crypto::random_array<2>();
  return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

Awaitable<diagnostics::Result<ExchangeOutcome>> udp_exchange(asio::ip::udp::endpoint server, std::string name,
                                                             std::uint16_t type, runtime::Instant deadline) {
  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(server.protocol(), ec);
  // A connected UDP socket receives only datagrams from this server's address and port, so the
  // receive loop need not compare senders.
  if (!ec) socket.connect(server, ec);  // binds a fresh port the system picks at random
  if (ec) co_return transport_error(ec);
  // There are two layers here: the outer one is empty when the deadline passed, the inner one
  // holds the answer or the error of the exchange. The socket is declared first, so it outlives
  // the coroutine that borrows it.
  auto answer = co_await runtime::until(deadline, udp_ask(socket, std::move(name), type));
  if (!answer) co_return diagnostics::Error(DnsEngineErrc::Timeout);
  co_return std::move(*answer);
}

Awaitable<diagnostics::Result<ExchangeOutcome>> tcp_exchange(asio::ip::tcp::endpoint server, std::string name,
                                                             std::uint16_t type, runtime::Instant deadline) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  // The deadline covers connecting, sending and both reads together, not each step on its own.
  auto answer = co_await runtime::until(deadline, tcp_ask(socket, server, std::move(name), type));
  if (!answer) co_return diagnostics::Error(DnsEngineErrc::Timeout);
  co_return std::move(*answer);
}

}  // namespace pellok_dns
