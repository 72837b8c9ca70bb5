#pragma once
// The endpoint: one datagram socket, the connections over it (found by connection ID),
// incoming connection attempts, version negotiation, stateless resets and address tokens.
// Everything runs on the executor it is made with; it starts no thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "diagnostics/result.hpp"
#include "quic/config.hpp"
#include "quic/connection.hpp"
#include "quic/error.hpp"
#include "quic/socket.hpp"

namespace quic {

namespace detail {
class EndpointCore;
struct IncomingState;
}  // namespace detail

// A connection attempt that waits for its owner's decision. Dropping it undecided refuses it.
class Incoming {
 public:
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  Address remote_address() const;
  // True when the attempt carried a valid address-validation token of this endpoint.
  bool remote_address_validated() const;
  // Runs the handshake; the connection once it completed.
  boost::asio::awaitable<diagnostics::Result<Connection>> accept();
  // Refuses at the transport level: the peer gets CONNECTION_REFUSED, no handshake happens.
  void refuse();
  // Drops the attempt without an answer.
  void ignore();

 private:
  friend class detail::EndpointCore;
  friend class Endpoint;
  explicit Incoming(std::shared_ptr<detail::IncomingState> s);
  std::shared_ptr<detail::IncomingState> s_;
};

class Endpoint {
 public:
  // Starts an endpoint over `socket`. Fails when the socket has no local address or the
  // identity cannot be loaded.
  static diagnostics::Result<Endpoint> create(boost::asio::any_io_executor executor,
                                              std::unique_ptr<DatagramSocket> socket, EndpointConfig config);

  // The next connection attempt; nullopt once the endpoint is closed.
  boost::asio::awaitable<std::optional<Incoming>> accept();
  // Dials `address` and completes the handshake.
  boost::asio::awaitable<diagnostics::Result<Connection>> connect(const Address& address,
                                                                  ConnectOptions options);
  // Closes every connection with this code and reason and stops accepting.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until no connection is left (closing ones included).
  boost::asio::awaitable<void> wait_idle();

  std::optional<Address> local_address() const;
  std::size_t connection_count() const;
  DatagramSocket& socket() const;

 private:
  struct Handle;
  explicit Endpoint(std::shared_ptr<Handle> h);
  std::shared_ptr<Handle> h_;
};

}  // namespace quic
