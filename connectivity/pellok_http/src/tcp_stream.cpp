/*
 * Carries bytes over a TCP socket with Boost.Asio and counts in written_ what the kernel has
 * taken. A stream comes from connect() or, for a socket that is already connected, from adopt().
 * write_all() waits until everything is sent, try_write() takes only what fits at once, and
 * delivered() subtracts from the shared count what the peer has not acknowledged. The defaults of
 * ByteStream are here as well.
 */
#include "pellok_http/tcp_stream.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

namespace pellok_http {

namespace asio = boost::asio;
using asio::ip::tcp;

// The one-element array lives in the coroutine's frame, so the span over it holds while
// write_all() waits. The caller keeps the bytes themselves alive.
Awaitable<diagnostics::Result<void>> ByteStream::write_one(std::span<const std::uint8_t> bytes) {
  const std::span<const std::uint8_t> one[1] = {bytes};
  co_return co_await write_all(one);
}

// The default for streams that cannot send without waiting: zero means nothing was taken, and the
// caller uses write_all().
diagnostics::Result<std::size_t> ByteStream::try_write(std::span<const std::uint8_t>) {
  return std::size_t{0};
}

diagnostics::Result<std::unique_ptr<TcpStream>> TcpStream::adopt(tcp::socket socket) {
  boost::system::error_code ec;
  // Turns off Nagle's algorithm: small writes go out at once and do not wait for earlier ones to
  // be acknowledged.
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) return io_error(ec);
  return std::unique_ptr<TcpStream>(new TcpStream(std::move(socket)));
}

Awaitable<diagnostics::Result<std::unique_ptr<TcpStream>>> TcpStream::connect(runtime::Executor executor, Endpoint to) {
  tcp::socket socket(executor);
  boost::system::error_code ec;
  co_await socket.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return co_await failure_of(ec);
  co_return adopt(std::move(socket));
}

Awaitable<diagnostics::Result<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> buffer) {
  boost::system::error_code ec;
  const std::size_t n =
      co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), asio::redirect_error(asio::use_awaitable, ec));
  // The end of the stream is a read of zero bytes, not an error; exchange() and TlsStream::fill()
  // rely on this.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return co_await failure_of(ec);
  co_return n;
}

Awaitable<diagnostics::Result<void>> TcpStream::write_all(ConstBuffers buffers) {
  std::vector<asio::const_buffer> gathered;
  gathered.reserve(buffers.size());
  for (const auto& b : buffers) {
    if (!b.empty()) gathered.emplace_back(b.data(), b.size());
  }
  // With nothing to send the socket is not touched, so an empty write succeeds even after close().
  if (gathered.empty()) co_return diagnostics::Result<void>{};
  boost::system::error_code ec;
  // Counted after each send, so that delivered() sees a long write's progress.
  const std::uint64_t before = written_;
  // Asio calls this with the total sent so far, hence the assignment from before and not an
  // addition: starting at 1000, totals of 400 and 900 give 1400 and 1900. No other write may
  // change written_ meanwhile.
  const auto count = [this, before](const boost::system::error_code& error, std::size_t sent) -> std::size_t {
    written_ = before + sent;
    return asio::transfer_all()(error, sent);
  };
  co_await asio::async_write(socket_, gathered, count, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return co_await failure_of(ec);
  co_return diagnostics::Result<void>{};
}

// Returns how many bytes the kernel took, possibly fewer than given. Zero means its send buffer is
// full, and the caller keeps the bytes.
diagnostics::Result<std::size_t> TcpStream::try_write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::size_t{0};
  boost::system::error_code ec;
  // Non-blocking for this synchronous send only: asio's own operations do not depend on it.
  if (!socket_.non_blocking()) {
    socket_.non_blocking(true, ec);
    // A send in blocking mode could stop the whole thread, so nothing is sent and the caller falls
    // back to write_all().
    if (ec) return std::size_t{0};
  }
  const std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::size_t{0};
  if (ec == asio::error::bad_descriptor) return diagnostics::Error(StreamErrc::Closed);
  if (ec) return io_error(ec);
  written_ += n;
  return n;
}

// SIOCOUTQ reports the bytes still in the send queue: 5000 written and 1200 queued give 3800
// delivered. If the query fails, the plain count is returned.
std::optional<std::uint64_t> TcpStream::delivered() const {
  int unacknowledged = 0;
  if (::ioctl(const_cast<asio::ip::tcp::socket&>(socket_).native_handle(), SIOCOUTQ, &unacknowledged) != 0 ||
      unacknowledged < 0)
    return written_;
  // The queue can hold bytes that written_ does not count, such as those sent before adopt(). The
  // minimum keeps the unsigned subtraction from wrapping.
  return written_ - std::min<std::uint64_t>(written_, static_cast<std::uint64_t>(unacknowledged));
}

// Ends the sending side only; reading goes on until the peer ends its own. A connection that is
// already gone counts as success.
Awaitable<diagnostics::Result<void>> TcpStream::shutdown() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) co_return io_error(ec);
  co_return diagnostics::Result<void>{};
}

// Operations still waiting finish with operation_aborted, which failure_of() reports as Closed.
void TcpStream::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

std::optional<Endpoint> TcpStream::local_endpoint() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

std::optional<Endpoint> TcpStream::remote_endpoint() const {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

}  // namespace pellok_http
