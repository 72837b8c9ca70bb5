// The peer endpoint: connections to remote endpoints known by their id, connections accepted
// from them, and the endpoint's shutdown.
//
// Connect checks the request (closed endpoint, hooks, own id, empty protocol), asks the socket
// actor to make the remote reachable over the given addresses, then dials the remote's
// endpoint-id mapped address: the socket picks the real path of every packet. The TLS server
// name names the expected id, so the handshake fails unless the remote presents exactly that
// key. An established connection of either direction is identified, registered with its
// remote's state actor (which answers with the connection's path watcher) and offered to the
// hooks before anyone gets it.
//
// Close is one operation that completes once everything stopped: address lookup cleared, every
// connection closed with code 0 and an empty reason, the QUIC endpoint idle, the socket actor
// given 100 ms (then aborted), every task of the socket ended. A second close, or one started
// while the first runs, returns at once. Dropping the endpoint without close aborts it: the
// tasks are cancelled and the connections dropped without waiting.
//
// Threads: everything runs on the socket's executor; the handles belong to one task at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/result.hpp"
#include "pellok/connect_error.hpp"
#include "pellok/endpoint_hooks.hpp"
#include "pellok/remote_map.hpp"
#include "pellok/socket.hpp"
#include "quic/endpoint.hpp"

namespace pellok {

namespace detail {
struct EndpointState;
}  // namespace detail

// Settings of one dial.
struct DialOptions {
  // The endpoint's own transport settings when empty.
  std::optional<quic::TransportConfig> transport_override;
  // Offered after the main protocol, in order.
  std::vector<std::string> extra_alpns;
};

// An established, identified connection. Copies share the QUIC connection, which closes (code
// 0) once its last handle is gone.
class EndpointConnection {
 public:
  [[nodiscard]] const std::string& alpn() const noexcept { return alpn_; }
  [[nodiscard]] const EndpointId& remote_id() const noexcept { return remote_id_; }
  // The watcher of the connection's paths, as the remote's state actor handed it out.
  [[nodiscard]] const std::shared_ptr<PathWatcher>& paths() const noexcept { return paths_; }
  [[nodiscard]] const quic::Connection& inner() const noexcept { return inner_; }
  [[nodiscard]] quic::Connection& inner() noexcept { return inner_; }

 private:
  friend struct detail::EndpointState;
  EndpointConnection(std::string alpn, EndpointId remote_id, std::shared_ptr<PathWatcher> paths,
                     quic::Connection inner)
      : alpn_(std::move(alpn)), remote_id_(remote_id), paths_(std::move(paths)), inner_(std::move(inner)) {}
  std::string alpn_;
  EndpointId remote_id_;
  std::shared_ptr<PathWatcher> paths_;
  quic::Connection inner_;
};

// An outgoing attempt whose handshake runs. Dropping it drops the attempt.
class Connecting {
 public:
  [[nodiscard]] const EndpointId& remote_id() const noexcept { return remote_; }
  // The handshake, then identification, registration and the hooks. Errors: ConnectingErrc.
  // Call it once.
  runtime::Awaitable<diagnostics::Result<EndpointConnection>> wait();

 private:
  friend class Endpoint;
  Connecting(quic::Connecting quic, std::shared_ptr<detail::EndpointState> ep, EndpointId remote)
      : quic_(std::move(quic)), ep_(std::move(ep)), remote_(remote) {}
  quic::Connecting quic_;
  std::shared_ptr<detail::EndpointState> ep_;
  EndpointId remote_;
};

// An incoming attempt waiting for a decision. Dropping it refuses it.
class IncomingConnection {
 public:
  [[nodiscard]] quic::Address remote_address() const { return in_.remote_address(); }
  // Accepts in the QUIC transport, waits for the handshake, then identification, registration
  // and the hooks. Errors: ConnectingErrc.
  runtime::Awaitable<diagnostics::Result<EndpointConnection>> accept();
  void refuse() { in_.refuse(); }
  void ignore() { in_.ignore(); }

 private:
  friend class Endpoint;
  IncomingConnection(quic::Incoming in, std::shared_ptr<detail::EndpointState> ep)
      : in_(std::move(in)), ep_(std::move(ep)) {}
  quic::Incoming in_;
  std::shared_ptr<detail::EndpointState> ep_;
};

class Endpoint {
 public:
  // Takes over a bound socket and starts its actor. `transport`: the settings of dialled
  // connections.
  Endpoint(SocketHandle socket, EndpointHooksList hooks, quic::TransportConfig transport = {});
  Endpoint(Endpoint&&) noexcept;
  Endpoint& operator=(Endpoint&&) noexcept;
  // Aborts the endpoint unless it was closed.
  ~Endpoint();

  [[nodiscard]] const EndpointId& id() const;
  [[nodiscard]] const std::shared_ptr<Socket>& socket() const;
  [[nodiscard]] const EndpointHooksList& hooks() const;
  // Set once close has finished.
  [[nodiscard]] bool is_closed() const;

  // connect_with_options with the default options, then the attempt's wait. Errors:
  // ConnectErrc::Connect (cause ConnectSetupErrc) or ConnectErrc::Connecting (cause
  // ConnectingErrc).
  runtime::Awaitable<diagnostics::Result<EndpointConnection>> connect(EndpointAddr remote, std::string alpn);
  // The set-up of an attempt. Errors: ConnectSetupErrc. The wait for the remote's address ends
  // only when its state actor answers (or goes away, or the endpoint closes).
  runtime::Awaitable<diagnostics::Result<Connecting>> connect_with_options(EndpointAddr remote, std::string alpn,
                                                                          DialOptions options);
  // The next incoming attempt; nullopt once the endpoint is closing.
  runtime::Awaitable<std::optional<IncomingConnection>> accept();
  runtime::Awaitable<void> close();

 private:
  std::shared_ptr<detail::EndpointState> s_;
};

}  // namespace pellok
