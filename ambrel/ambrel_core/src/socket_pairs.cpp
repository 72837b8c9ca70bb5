/*
 * Makes connected Unix socket pairs and splits each into a plain descriptor for the application
 * and an Asio socket for the engine. Both descriptors start out in OwnedDescriptor objects, so an
 * error return at any step closes them. The engine's end then passes to Asio, which closes it from
 * there on.
 */
#include "socket_pairs.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

namespace ambrel_core {
namespace {

AmbrelError os_error(int error) {
  return AmbrelError::socket(std::strerror(error));
}

// Both ends close-on-exec; each end is owned from the start.
Result<std::pair<OwnedDescriptor, OwnedDescriptor>> unix_pair(int type) {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) return os_error(errno);
  return std::make_pair(OwnedDescriptor(fds[0]), OwnedDescriptor(fds[1]));
}

Result<> receive_buffer(int fd) {
  int error = 0;
  // Tries 4 MiB, 1 MiB, then 256 KiB and stops at the first size accepted; if all are refused, the
  // last error is reported.
  for (int size : media::kReceiveBufferTries) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0) return {};
    error = errno;
  }
  return os_error(error);
}

}  // namespace

OwnedDescriptor& OwnedDescriptor::operator=(OwnedDescriptor&& o) noexcept {
  // Without this test a self-move would close the descriptor and keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

OwnedDescriptor::~OwnedDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Result<StreamPair> stream_socket_pair(const boost::asio::any_io_executor& executor) {
  auto pair = unix_pair(SOCK_STREAM);
  if (!pair) return pair.error();
  forward::LocalStream engine(executor);
  boost::system::error_code ec;
  engine.assign(boost::asio::generic::stream_protocol(AF_UNIX, 0), pair->second.get(), ec);
  // Asio owns the descriptor once assign succeeds. Keeping it here too would close it twice;
  // releasing it before a failed assign would leak it.
  if (!ec) pair->second.release();
  if (!ec) engine.non_blocking(true, ec);
  if (ec) return AmbrelError::socket(ec.message());
  return StreamPair{std::move(pair->first), std::move(engine)};
}

namespace media {

Result<DatagramPair> socket_pair(const boost::asio::any_io_executor& executor) {
  auto pair = unix_pair(SOCK_DGRAM);
  if (!pair) return pair.error();
  // Both buffers are set while `pair` still owns both ends, so a refusal closes them.
  if (auto r = receive_buffer(pair->first.get()); !r) return r.error();
  if (auto r = receive_buffer(pair->second.get()); !r) return r.error();
  FlowSocket engine(executor);
  boost::system::error_code ec;
  engine.assign(boost::asio::generic::datagram_protocol(AF_UNIX, 0), pair->second.get(), ec);
  if (!ec) pair->second.release();
  if (!ec) engine.non_blocking(true, ec);
  if (ec) return AmbrelError::socket(ec.message());
  return DatagramPair{std::move(pair->first), std::move(engine)};
}

Result<std::vector<DatagramPair>> socket_pairs(const boost::asio::any_io_executor& executor, std::size_t count) {
  std::vector<DatagramPair> pairs;
  pairs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto pair = socket_pair(executor);
    if (!pair) return pair.error();  // the pairs made so far close with `pairs`
    pairs.push_back(std::move(*pair));
  }
  return pairs;
}

}  // namespace media
}  // namespace ambrel_core
