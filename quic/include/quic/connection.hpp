#pragma once
// A QUIC connection, its bidirectional streams and its datagrams. Handles are cheap to copy
// and all belong to one executor (the endpoint's). The connection closes (code 0, empty
// reason) once the last Connection handle and the last stream handle are gone.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quic/error.hpp"
#include "quic/path.hpp"
#include "quic/socket.hpp"
#include "runtime/broadcast.hpp"

namespace quic {

namespace detail {
class ConnectionCore;
struct StreamCore;
struct Anchor;
}  // namespace detail

enum class Side : std::uint8_t { Client, Server };

class SendStream {
 public:
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  // Finishes the stream when it was neither finished nor reset.
  ~SendStream();

  std::int64_t id() const;
  // Waits until every byte is buffered for sending (flow control may hold it back).
  boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data);
  // No more data: the peer reads the end of the stream after what was written.
  Result<void> finish();
  // Abandons the stream; the peer's reads fail with StreamReset and this code.
  Result<void> reset(std::uint64_t code);
  // Waits until the peer stopped the stream (its code) or acknowledged all data after
  // finish() (nullopt).
  boost::asio::awaitable<Result<std::optional<std::uint64_t>>> stopped();

 private:
  friend class detail::ConnectionCore;
  friend class Connection;
  SendStream(std::shared_ptr<detail::StreamCore> s, std::shared_ptr<detail::Anchor> a);
  std::shared_ptr<detail::StreamCore> s_;
  std::shared_ptr<detail::Anchor> anchor_;
};

class RecvStream {
 public:
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  // Stops the stream (code 0) when its end was not read.
  ~RecvStream();

  std::int64_t id() const;
  // Reads what is there (at least one byte, waiting for it); nullopt at the end of the stream.
  boost::asio::awaitable<Result<std::optional<std::size_t>>> read_some(std::span<std::uint8_t> buffer);
  // Fills the whole buffer; FinishedEarly when the stream ends before.
  boost::asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> buffer);
  // Asks the peer to stop sending (STOP_SENDING with this code); what arrives is discarded.
  Result<void> stop(std::uint64_t code);

 private:
  friend class detail::ConnectionCore;
  friend class Connection;
  RecvStream(std::shared_ptr<detail::StreamCore> s, std::shared_ptr<detail::Anchor> a);
  std::shared_ptr<detail::StreamCore> s_;
  std::shared_ptr<detail::Anchor> anchor_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class WeakConnection;

class Connection {
 public:
  Side side() const;
  // A number that stays the same for the life of the connection, unique in the process.
  std::uint64_t stable_id() const;
  Address remote_address() const;
  // The peer's Ed25519 key and SubjectPublicKeyInfo, known after the handshake.
  std::optional<std::array<std::uint8_t, 32>> peer_public_key() const;
  std::vector<std::uint8_t> peer_spki_der() const;
  // The negotiated application protocol.
  std::string alpn() const;
  // The smoothed round-trip time.
  std::chrono::nanoseconds rtt() const;

  // Closes with an application code and reason, which the peer sees.
  void close(std::uint64_t code, std::string_view reason);
  // Why the connection closed; nullopt while it is open.
  std::optional<Error> close_reason() const;
  // Waits until the connection is closed and tells why.
  boost::asio::awaitable<Error> closed();

  boost::asio::awaitable<Result<BiStream>> open_bi();
  boost::asio::awaitable<Result<BiStream>> accept_bi();

  // Queues an unreliable datagram. DatagramTooLarge above max_datagram_size().
  Result<void> send_datagram(std::span<const std::uint8_t> data);
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_datagram();
  // Largest datagram that can be sent now; nullopt when the peer takes none.
  std::optional<std::size_t> max_datagram_size() const;

  // TLS keying-material exporter: the same bytes on both ends of one connection.
  Result<std::vector<std::uint8_t>> export_keying_material(std::string_view label,
                                                           std::span<const std::uint8_t> context,
                                                           std::size_t length) const;

  // Paths (all need the path extensions negotiated; see PathConfig).
  // Opens a path to `remote` with an initial status, or names the path that already goes
  // there; only the side that dialled opens paths.
  Outcome<PathOpen, PathError> open_path(const Address& remote, PathStatus initial);
  std::vector<PathInfo> paths() const;
  std::optional<PathInfo> path(PathId id) const;
  // Abandons a path with an application code the peer sees in its abandoned event.
  std::optional<PathError> close_path(PathId id, std::uint64_t code);
  // True when the status changed; the peer is told, with the next status sequence number.
  bool set_path_status(PathId id, PathStatus status);
  std::optional<PathError> set_path_idle_timeout(PathId id, std::chrono::nanoseconds timeout);
  std::optional<PathError> restart_path_idle_timer(PathId id);
  // Sends a challenge on the path; its answer is a round-trip sample.
  std::optional<PathError> ping_path(PathId id);
  // Live, or kept for a while after the path was discarded.
  std::optional<PathStats> path_stats(PathId id) const;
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
  std::optional<NatTraversalError> add_nat_candidate(const Address& local);
  void remove_nat_candidate(const Address& local);
  std::vector<Address> nat_candidates() const;
  Outcome<std::vector<Address>, NatTraversalError> remote_nat_candidates() const;
  // Starts a round: the peer is asked to probe this side's candidates and the returned
  // candidates of the peer are probed; probes that are answered become paths.
  Outcome<std::vector<Address>, NatTraversalError> initiate_nat_traversal_round();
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
