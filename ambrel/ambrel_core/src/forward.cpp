#include "ambrel_core/forward.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace ambrel_core::forward {
namespace {

constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

Awaitable<void> outbound(PeerStream& stream, LocalStream& socket, runtime::Clock& clock) {
  auto buffer = std::make_unique<std::array<std::uint8_t, kBufferSize>>();
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(boost::asio::buffer(*buffer), kTuple);
    if (ec || n == 0) break;
    const bool sent = co_await stream.send({buffer->data(), n});
    if (!sent) break;
    // A short read most likely emptied the socket: the stream's send pass, which runs after
    // the current handler, goes first, so that the next read (which would find nothing and
    // set up the wait for more) does not delay what was just read.
    if (n < buffer->size()) {
      auto yield = boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      co_await std::move(yield);
    }
  }
  if (!stream.finish()) co_return;
  // Whether the peer took it all or the wait ran out, the direction is done.
  co_await runtime::select_biased(stream.settled(), runtime::sleep(kFinishWait, clock));
}

Awaitable<void> inbound(PeerStream& stream, LocalStream& socket) {
  auto buffer = std::make_unique<std::array<std::uint8_t, kBufferSize>>();
  for (;;) {
    const std::size_t n = co_await stream.receive(*buffer);
    if (n == 0) break;
    auto [ec, written] = co_await boost::asio::async_write(socket, boost::asio::buffer(buffer->data(), n), kTuple);
    if (ec) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(LocalStream::shutdown_send, ignored);
}

}  // namespace

Awaitable<void> pump(std::unique_ptr<PeerStream> stream, LocalStream socket, runtime::Clock& clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (outbound(*stream, socket, clock) && inbound(*stream, socket));
  stream.reset();
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace ambrel_core::forward
