/*
 * Times one stream between two endpoints, each driven by its own io_context and thread.
 * move_stream spawns a receiving coroutine, which accepts and runs drain, and a sending one, which
 * connects and runs fill, then waits on their futures from the calling thread. An error in either
 * coroutine comes back through its future.
 */
#include "bench_support/stream_transfer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench_support/quic_setup.hpp"

namespace bench_support {

namespace {
constexpr std::size_t kChunk = 1 << 20;
}

boost::asio::awaitable<Clock::duration> drain(quic::RecvStream& recv, std::uint64_t total) {
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t got = 0;
  std::optional<Clock::time_point> start;
  for (;;) {
    auto n = co_await recv.read_some(buf);
    if (!n) throw std::runtime_error(n.error().to_string());
    // A successful read that holds no value marks the end of the stream.
    if (!n.value()) break;
    // The clock starts when the first read returns, which keeps connection setup out of the time.
    if (!start) start = Clock::now();
    got += *n.value();
  }
  // A stream that ends without data fails even for a total of 0, as there is no start to measure
  // from.
  if (got != total || !start) throw std::runtime_error("short read");
  co_return Clock::now() - *start;
}

boost::asio::awaitable<void> fill(quic::Connection conn, std::uint64_t total) {
  auto stream = co_await conn.open_bi();
  if (!stream) throw std::runtime_error(stream.error().to_string());
  std::vector<std::uint8_t> buf(kChunk, 0x5a);
  for (std::uint64_t sent = 0; sent < total; sent += kChunk) {
    // The last write may be shorter: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    auto r = co_await stream->send.write_all({buf.data(), std::min<std::uint64_t>(kChunk, total - sent)});
    if (!r) throw std::runtime_error(r.error().to_string());
  }
  (void)stream->send.finish();
  (void)co_await stream->send.stopped();
}

Clock::duration move_stream(boost::asio::io_context& server_ioc, quic::Endpoint& server,
                            boost::asio::io_context& client_ioc, quic::Endpoint& client, const quic::Address& to,
                            std::uint64_t total) {
  // The coroutine reaches its captures through this lambda object, so it must outlive the run, as
  // must send.
  auto receive = [&]() -> boost::asio::awaitable<Clock::duration> {
    auto in = co_await server.accept();
    if (!in) throw std::runtime_error("no incoming connection");
    auto conn = co_await in->accept();
    if (!conn) throw std::runtime_error(conn.error().to_string());
    auto stream = co_await conn->accept_bi();
    if (!stream) throw std::runtime_error(stream.error().to_string());
    co_return co_await drain(stream->recv, total);
  };
  auto send = [&]() -> boost::asio::awaitable<void> {
    auto conn = co_await client.connect(to, connect_options());
    if (!conn) throw std::runtime_error(conn.error().to_string());
    co_await fill(*conn, total);
  };
  auto rx = boost::asio::co_spawn(server_ioc, receive(), boost::asio::use_future);
  auto tx = boost::asio::co_spawn(client_ioc, send(), boost::asio::use_future);
  std::thread st([&] { server_ioc.run_for(std::chrono::minutes(5)); });
  std::thread ct([&] { client_ioc.run_for(std::chrono::minutes(5)); });
  std::exception_ptr failure;
  Clock::duration d{};
  try {
    d = rx.get();
    tx.get();
  } catch (...) {
    // The exception is held until both threads are joined, because destroying a joinable
    // std::thread terminates the program.
    failure = std::current_exception();
  }
  server_ioc.stop();
  client_ioc.stop();
  st.join();
  ct.join();
  // A stopped io_context returns from run at once until it is restarted.
  server_ioc.restart();
  client_ioc.restart();
  if (failure) std::rethrow_exception(failure);
  return d;
}

Clock::duration move_stream_over_udp(std::uint64_t total) {
  // Declared first so that they are destroyed last, after the endpoints that use their executors.
  boost::asio::io_context server_ioc, client_ioc;
  auto server =
      quic::Endpoint::create(server_ioc.get_executor(), bind_loopback(server_ioc.get_executor()), server_config())
          .value();
  auto client =
      quic::Endpoint::create(client_ioc.get_executor(), bind_loopback(client_ioc.get_executor()), client_config())
          .value();
  return move_stream(server_ioc, server, client_ioc, client, *server.local_address(), total);
}

}  // namespace bench_support
