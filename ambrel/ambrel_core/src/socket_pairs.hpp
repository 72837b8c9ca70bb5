// The socket pairs a guest hands to the application: one end for the
// application (a plain descriptor), one for the engine (registered with the
// runtime). Both ends are close-on-exec.
//
// Linux has no per-socket SO_NOSIGPIPE: the engine sends on its ends with
// MSG_NOSIGNAL (Asio does so on every socket send), and the application
// writes its ends with MSG_NOSIGNAL or ignores SIGPIPE (see ffi.h).
//
// Errors: the Socket error with the operating system's text; every
// descriptor made for a failed call is closed, both ends.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "errors.hpp"
#include "forward.hpp"
#include "media.hpp"

namespace ambrel_core {

/// A descriptor that is closed with this object unless released.
class OwnedDescriptor {
 public:
  OwnedDescriptor() = default;
  explicit OwnedDescriptor(int fd) : fd_(fd) {}
  OwnedDescriptor(OwnedDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedDescriptor& operator=(OwnedDescriptor&& o) noexcept;
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  ~OwnedDescriptor();

  int get() const { return fd_; }
  /// Hands the descriptor over; this object no longer closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct StreamPair {
  OwnedDescriptor application;
  forward::LocalStream engine;  // non-blocking, on the executor given
};

/// A connected pair of Unix stream sockets.
Result<StreamPair> stream_socket_pair(const boost::asio::any_io_executor& executor);

namespace media {

struct DatagramPair {
  OwnedDescriptor application;
  FlowSocket engine;  // non-blocking, on the executor given
};

/// Receive buffers asked of both ends, largest first; Linux caps what it
/// grants rather than refusing.
inline constexpr int kReceiveBufferTries[] = {0x400000, 0x100000, 0x40000};

/// A connected pair of Unix datagram sockets, both ends with a large
/// receive buffer.
Result<DatagramPair> socket_pair(const boost::asio::any_io_executor& executor);
/// `count` pairs in flow order, or the first failure (the pairs made before
/// it closed).
Result<std::vector<DatagramPair>> socket_pairs(const boost::asio::any_io_executor& executor, std::size_t count);

}  // namespace media
}  // namespace ambrel_core
