#pragma once
// The local ends a pump works on, as a test builds them: a TCP connection to
// a listener on 127.0.0.1 (a host's local service) or a Unix stream pair (a
// guest's application end), and patterned bytes to move over them.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "coroutine_harness/drive.hpp"
#include "forward.hpp"
#include "socket_pairs.hpp"

namespace ambrel_core::test {

enum class LocalKind { Tcp, UnixPair };

inline std::string kind_name(LocalKind k) { return k == LocalKind::Tcp ? "Tcp" : "UnixPair"; }

// The pump's end and the application's (or local service's) end.
struct LocalEnds {
  forward::LocalStream engine;
  forward::LocalStream application;
};

inline LocalEnds make_local_ends(boost::asio::io_context& io, LocalKind kind) {
  if (kind == LocalKind::UnixPair) {
    auto pair = stream_socket_pair(io.get_executor());
    if (!pair) throw std::runtime_error("socket pair: " + pair.error().message);
    forward::LocalStream app(io.get_executor());
    app.assign(boost::asio::generic::stream_protocol(AF_UNIX, 0), pair->application.release());
    return LocalEnds{std::move(pair->engine), std::move(app)};
  }
  namespace ip = boost::asio::ip;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  ip::tcp::socket service(io);
  ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(service);
  const auto v4 = boost::asio::generic::stream_protocol(AF_INET, IPPROTO_TCP);
  forward::LocalStream engine(io.get_executor(), v4, client.release());
  forward::LocalStream app(io.get_executor(), v4, service.release());
  return LocalEnds{std::move(engine), std::move(app)};
}

inline std::uint8_t pattern(std::uint64_t i, std::uint8_t salt) {
  return static_cast<std::uint8_t>((i * 131 + (i >> 11) + salt) & 0xff);
}

inline std::vector<std::uint8_t> pattern_bytes(std::size_t offset, std::size_t n, std::uint8_t salt) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = pattern(offset + i, salt);
  return out;
}

// Writes `total` patterned bytes, then shuts the writing direction.
inline runtime::Awaitable<void> write_local(forward::LocalStream& s, std::size_t total, std::uint8_t salt) {
  constexpr std::size_t kChunk = 64 * 1024;
  for (std::size_t sent = 0; sent < total;) {
    auto chunk = pattern_bytes(sent, std::min(kChunk, total - sent), salt);
    co_await boost::asio::async_write(s, boost::asio::buffer(chunk), boost::asio::use_awaitable);
    sent += chunk.size();
  }
  s.shutdown(forward::LocalStream::shutdown_send);
}

// Reads to the end; how many bytes matched the pattern in order (throws at the first that did not).
inline runtime::Awaitable<std::size_t> read_local(forward::LocalStream& s, std::uint8_t salt) {
  std::vector<std::uint8_t> buf(64 * 1024);
  std::size_t got = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(buf),
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::eof) co_return got;
    if (ec) throw boost::system::system_error(ec);
    for (std::size_t i = 0; i < n; ++i)
      if (buf[i] != pattern(got + i, salt)) throw std::runtime_error("corrupt byte at " + std::to_string(got + i));
    got += n;
  }
}

}  // namespace ambrel_core::test
