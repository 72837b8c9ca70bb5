#pragma once
// A one-way transfer between two connected test endpoints.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "quic/quic.hpp"

namespace quic::test {

// Moves `total` bytes over a stream the client opens; returns what the server read. The reader
// runs beside the writer, since a writer may wait for the reader's credit.
inline boost::asio::awaitable<std::size_t> one_way(Connection client, Connection server, std::size_t total) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<std::size_t> got;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      ex,
      [server, &got]() mutable -> boost::asio::awaitable<void> {
        auto in = co_await server.accept_bi();
        if (!in) throw std::runtime_error(in.error().to_string());
        std::vector<std::uint8_t> buf(256 * 1024);
        std::size_t n = 0;
        for (;;) {
          auto r = co_await in->recv.read_some(buf);
          if (!r) throw std::runtime_error(r.error().to_string());
          if (!r.value()) break;
          n += *r.value();
        }
        got = n;
      },
      [&failure](std::exception_ptr e) { failure = e; });
  auto st = co_await client.open_bi();
  if (!st) throw std::runtime_error(st.error().to_string());
  std::vector<std::uint8_t> chunk(64 * 1024, 0x3c);
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    auto w = co_await st->send.write_all({chunk.data(), std::min(chunk.size(), total - sent)});
    if (!w) throw std::runtime_error(w.error().to_string());
  }
  if (auto f = st->send.finish(); !f) throw std::runtime_error(f.error().to_string());
  boost::asio::steady_timer t(ex);
  while (!got && !failure) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  if (failure) std::rethrow_exception(failure);
  co_return *got;
}

}  // namespace quic::test
