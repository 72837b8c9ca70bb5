// What QUIC address discovery needs of a QUIC connection to a relay: the addresses under which
// the relay reports seeing this side, the connection's round-trip time, and closing it. The
// address-discovery client (over the socket's QUIC endpoint) makes such connections; tests
// make their own.
//
// Threads: a connection belongs to the executor it was made on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/result.hpp"
#include "pellok_base/socket_addr.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace pellok_relay {

using pellok_base::SocketAddr;

class QadConnection {
 public:
  virtual ~QadConnection() = default;
  // The next observed address after the ones already taken (reports without an address are
  // skipped); nullopt once the connection is closed. One caller at a time.
  virtual runtime::Awaitable<std::optional<SocketAddr>> next_observed_address() = 0;
  // The current round-trip estimate; zero before the first sample.
  [[nodiscard]] virtual runtime::Duration rtt() const = 0;
  [[nodiscard]] virtual bool is_closed() const = 0;
  // Closes with an application code and reason. The connection also closes when the last
  // handle goes.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
};

class QadDialer {
 public:
  virtual ~QadDialer() = default;
  // Connects to `server` with `server_name` as the TLS server name (a DNS name or an address's
  // text) and completes the handshake; fails when the endpoint refuses to start the
  // connection or the handshake fails.
  virtual runtime::Awaitable<diagnostics::Result<std::shared_ptr<QadConnection>>> create_conn(
      SocketAddr server, std::string server_name) = 0;
};

}  // namespace pellok_relay
