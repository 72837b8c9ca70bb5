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

// What an endpoint saw of connection attempts and stateless replies. The first two are the
// state now, the others count since the endpoint started.
struct EndpointStats {
  std::size_t handshakes_in_progress = 0;  // attempts waiting for a decision, handshakes running
  std::size_t queued_attempts = 0;         // waiting for accept()
  std::uint64_t retries_sent = 0;
  std::uint64_t attempts_refused = 0;        // turned away by the endpoint (not by its owner)
  std::uint64_t attempts_expired = 0;        // undecided at their handshake deadline
  std::uint64_t initials_undecryptable = 0;  // shaped like a first Initial, sealed with nothing
  std::uint64_t stateless_resets_sent = 0;
  std::uint64_t replies_dropped = 0;  // over the stateless reply limit
};

// A connection attempt that waits for its owner's decision. Dropping it undecided refuses it.
class Incoming {
 public:
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  Address remote_address() const;
  // True when the attempt carried a valid address-validation token of this endpoint.
  bool remote_address_validated() const;
  // Runs the handshake; the connection once it completed. TimedOut when the attempt's
  // handshake deadline passed before (it was dropped then).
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

// A dial whose handshake runs. Dropping it (or cancelling wait()) before a connection was
// handed out closes the attempt.
class Connecting {
 public:
  Connecting(Connecting&&) noexcept;
  Connecting& operator=(Connecting&&) noexcept;
  ~Connecting();

  Address remote_address() const;
  // Waits for the handshake: the connection, or why the attempt failed. Call it once; a
  // second call fails with InvalidArgument.
  boost::asio::awaitable<diagnostics::Result<Connection>> wait();

 private:
  friend class Endpoint;
  explicit Connecting(std::shared_ptr<detail::ConnectionCore> c);
  std::shared_ptr<detail::ConnectionCore> c_;
};

class Endpoint {
 public:
  // Starts an endpoint over `socket`. Fails when the socket has no local address or the
  // identity cannot be loaded.
  static diagnostics::Result<Endpoint> create(boost::asio::any_io_executor executor,
                                              std::unique_ptr<DatagramSocket> socket, EndpointConfig config);

  // The next connection attempt; nullopt once the endpoint is closed.
  boost::asio::awaitable<std::optional<Incoming>> accept();
  // Dials `address`: the first flight leaves at once. Fails without sending anything when the
  // endpoint is closed (EndpointClosed), the port is 0 (InvalidArgument) or the TLS session
  // cannot be set up.
  diagnostics::Result<Connecting> start_connect(const Address& address, ConnectOptions options);
  // start_connect, then the handshake.
  boost::asio::awaitable<diagnostics::Result<Connection>> connect(const Address& address,
                                                                  ConnectOptions options);
  // Closes every connection with this code and reason and stops accepting.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until no connection is left (closing ones included).
  boost::asio::awaitable<void> wait_idle();
  // The network changed: every open connection is told (see Connection::network_changed).
  void network_changed(std::shared_ptr<const NetworkHint> hint);

  std::optional<Address> local_address() const;
  std::size_t connection_count() const;
  EndpointStats stats() const;
  DatagramSocket& socket() const;

 private:
  struct Handle;
  explicit Endpoint(std::shared_ptr<Handle> h);
  std::shared_ptr<Handle> h_;
};

}  // namespace quic
