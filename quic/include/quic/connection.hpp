#pragma once
// A QUIC connection, its bidirectional streams and its datagrams. Handles are cheap to copy
// and all belong to one executor (the endpoint's): call them only there. The connection closes
// (code 0, empty reason) once the last Connection handle and the last stream handle are gone.
// Waiting operations end with the connection's close error once it closes; cancelling one
// (asio's per-operation cancellation) ends only that wait.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ed25519.hpp"
#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"
#include "quic/error.hpp"
#include "quic/path.hpp"
#include "quic/path_open.hpp"
#include "quic/side.hpp"
#include "quic/socket.hpp"
#include "quic/stream.hpp"
#include "runtime/broadcast.hpp"

namespace quic {

class WeakConnection;

class Connection {
 public:
  Side side() const;
  // A number that stays the same for the life of the connection, unique in the process.
  std::uint64_t stable_id() const;
  Address remote_address() const;
  // The peer's Ed25519 key and SubjectPublicKeyInfo, known after the handshake.
  std::optional<crypto::Ed25519PublicKey> peer_public_key() const;
  std::vector<std::uint8_t> peer_spki_der() const;
  // The negotiated application protocol.
  std::string alpn() const;
  // The smoothed round-trip time.
  std::chrono::nanoseconds rtt() const;

  // Closes with an application code and reason, which the peer sees.
  void close(std::uint64_t code, std::string_view reason);
  // Why the connection closed; nullopt while it is open.
  std::optional<diagnostics::Error> close_reason() const;
  // Waits until the connection is closed and tells why.
  boost::asio::awaitable<diagnostics::Error> closed();

  boost::asio::awaitable<diagnostics::Result<BiStream>> open_bi();
  boost::asio::awaitable<diagnostics::Result<BiStream>> accept_bi();

  // Queues an unreliable datagram. DatagramTooLarge above max_datagram_size().
  diagnostics::Result<void> send_datagram(std::span<const std::uint8_t> data);
  boost::asio::awaitable<diagnostics::Result<std::vector<std::uint8_t>>> read_datagram();
  // Largest datagram that can be sent now; nullopt when the peer takes none.
  std::optional<std::size_t> max_datagram_size() const;

  // TLS keying-material exporter: the same bytes on both ends of one connection.
  diagnostics::Result<std::vector<std::uint8_t>> export_keying_material(std::string_view label,
                                                                        std::span<const std::uint8_t> context,
                                                                        std::size_t length) const;

  // Paths (all need the path extensions negotiated; see PathConfig).
  // Opens a path to `remote` with an initial status, or names the path that already goes
  // there; only the side that dialled opens paths.
  diagnostics::Result<PathOpen, PathError> open_path(const Address& remote, PathStatus initial);
  std::vector<PathInfo> paths() const;
  std::optional<PathInfo> path(PathId id) const;
  // Abandons a path with an application code the peer sees in its abandoned event.
  diagnostics::Result<void, PathError> close_path(PathId id, std::uint64_t code);
  // True when the status changed; the peer is told, with the next status sequence number.
  bool set_path_status(PathId id, PathStatus status);
  // Replaces the path's default idle timeout (PathConfig::idle_timeout); the path is then not
  // pinged to keep it. Zero or less: no idle timeout.
  diagnostics::Result<void, PathError> set_path_idle_timeout(PathId id, std::chrono::nanoseconds timeout);
  diagnostics::Result<void, PathError> restart_path_idle_timer(PathId id);
  // Sends a challenge on the path; its answer is a round-trip sample.
  diagnostics::Result<void, PathError> ping_path(PathId id);
  // Live, or kept for a while after the path was discarded.
  std::optional<PathStats> path_stats(PathId id) const;
  // Completes once path `id` has received more than `seen` packets (at once when it has), or
  // once the path is gone or the connection closed. The wait does not keep the connection open.
  boost::asio::awaitable<void> received_beyond(PathId id, std::uint64_t seen) const;
  bool multipath_enabled() const;
  runtime::BroadcastReceiver<PathEvent> path_events() const;
  // The network changed: paths the hint calls unusable are abandoned, the others pinged.
  void network_changed(std::shared_ptr<const NetworkHint> hint);

  // Observed addresses: what the peer reports seeing this side as.
  bool observed_address_reports_enabled() const;
  runtime::BroadcastReceiver<ObservedAddress> observed_addresses() const;
  std::optional<ObservedAddress> last_observed_address() const;

  // NAT traversal.
  bool nat_traversal_enabled() const;
  diagnostics::Result<void, NatTraversalError> add_nat_candidate(const Address& local);
  void remove_nat_candidate(const Address& local);
  std::vector<Address> nat_candidates() const;
  diagnostics::Result<std::vector<Address>, NatTraversalError> remote_nat_candidates() const;
  // Starts a round: the peer is asked to probe this side's candidates and the returned
  // candidates of the peer are probed; probes that are answered become paths.
  diagnostics::Result<std::vector<Address>, NatTraversalError> initiate_nat_traversal_round();
  // One item each time the peer's candidates change: a round may be worth starting.
  runtime::BroadcastReceiver<std::uint64_t> punch_requests() const;

  WeakConnection downgrade() const;

 private:
  friend class detail::ConnectionCore;
  friend class WeakConnection;
  friend class Endpoint;
  friend class Incoming;
  Connection(std::shared_ptr<detail::ConnectionCore> c, std::shared_ptr<detail::Anchor> a);
  std::shared_ptr<detail::ConnectionCore> c_;
  std::shared_ptr<detail::Anchor> anchor_;
};

// Does not keep the connection open.
class WeakConnection {
 public:
  WeakConnection() = default;
  std::optional<Connection> upgrade() const;

 private:
  friend class Connection;
  std::weak_ptr<detail::ConnectionCore> c_;
  std::weak_ptr<detail::Anchor> anchor_;
};

}  // namespace quic
