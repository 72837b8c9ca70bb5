#include "forward.hpp"

#include <sys/socket.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/until.hpp"

namespace ambrel_core::forward {
namespace {

constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

bool would_block(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

// Lets what is queued on the executor run first (the stream's send pass among it).
Awaitable<void> yield() {
  auto resume = boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_await std::move(resume);
}

// The socket is non-blocking: each direction reads or writes at once while the socket lets it
// and waits for readiness only when it does not. A read that completes at once thus costs no
// pass through the executor, and the writes to the stream that follow each other without a
// wait share one send pass: the stream's send pass runs when the direction yields or waits.
Awaitable<void> outbound(PeerStream& stream, LocalStream& socket, runtime::Clock& clock) {
  auto buffer = std::make_unique<std::array<std::uint8_t, kBufferSize>>();
  std::size_t since_yield = 0;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(boost::asio::buffer(*buffer), ec);
    if (would_block(ec)) {
      since_yield = 0;
      auto [waited] = co_await socket.async_wait(LocalStream::wait_read, kTuple);
      if (waited) break;
      continue;
    }
    if (ec == boost::asio::error::interrupted) continue;
    if (ec || n == 0) break;
    const bool sent = co_await stream.send({buffer->data(), n});
    if (!sent) break;
    since_yield += n;
    // A short read most likely emptied the socket: the direction waits for readiness at once
    // rather than reading again only to find nothing, and the stream's send pass runs while it
    // waits (data that came meanwhile ends the wait at once). Full reads go on, and give the
    // send pass and the connection's receive their turn after every kBatch bytes.
    if (n < buffer->size()) {
      since_yield = 0;
      auto [waited] = co_await socket.async_wait(LocalStream::wait_read, kTuple);
      if (waited) break;
    } else if (since_yield >= kBatch) {
      since_yield = 0;
      co_await yield();
    }
  }
  if (!stream.finish()) co_return;
  // Whether the peer took it all or the wait ran out, the direction is done.
  (void)co_await runtime::within(kFinishWait, stream.settled(), clock);
}

// Writes all of `bytes`; false on an error (a write that takes nothing is one). With `more`,
// the system may hold them back for the write that follows at once (MSG_MORE): a TCP socket
// of a session sends small writes at once (TCP_NODELAY), and without this hint a stream that
// brings a lot would leave it in segments of a buffer's size rather than full ones. The last
// write of what the stream had at hand goes without it and sends everything held.
Awaitable<bool> write_local(LocalStream& socket, std::span<const std::uint8_t> bytes, bool more) {
  const LocalStream::message_flags flags = more ? MSG_MORE : 0;
  while (!bytes.empty()) {
    boost::system::error_code ec;
    const std::size_t n = socket.send(boost::asio::buffer(bytes.data(), bytes.size()), flags, ec);
    if (would_block(ec)) {
      auto [waited] = co_await socket.async_wait(LocalStream::wait_write, kTuple);
      if (waited) co_return false;
      continue;
    }
    if (ec == boost::asio::error::interrupted) continue;
    if (ec || n == 0) co_return false;
    bytes = bytes.subspan(n);
  }
  co_return true;
}

Awaitable<void> inbound(PeerStream& stream, LocalStream& socket) {
  auto buffer = std::make_unique<std::array<std::uint8_t, kBufferSize>>();
  std::size_t since_yield = 0;
  for (;;) {
    const std::size_t n = co_await stream.receive(*buffer);
    if (n == 0) break;
    const bool written = co_await write_local(socket, {buffer->data(), n}, stream.more_received());
    if (!written) break;
    since_yield += n;
    if (since_yield >= kBatch) {
      since_yield = 0;
      co_await yield();
    }
  }
  boost::system::error_code ignored;
  socket.shutdown(LocalStream::shutdown_send, ignored);
}

}  // namespace

Awaitable<void> pump(std::unique_ptr<PeerStream> stream, LocalStream socket, runtime::Clock& clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  co_await (outbound(*stream, socket, clock) && inbound(*stream, socket));
  stream.reset();
  socket.close(ignored);
}

}  // namespace ambrel_core::forward
