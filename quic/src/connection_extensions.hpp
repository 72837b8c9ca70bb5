#pragma once
// What a connection adds to plain QUIC for paths, observed addresses and NAT traversal, and
// the one seam the packet machinery goes through for them: the settings both ends announce in
// a TLS extension of the handshake, where each packet goes, which received datagrams are the
// application's, the extension datagrams waiting to be written, and the path operations of
// the public API. The path table stays private here; what it reports after each call is
// published to the connection's feeds. Application datagrams and extension datagrams share
// the DATAGRAM frames; one leading byte tells them apart. On the connection's executor.

#include <gnutls/gnutls.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "diagnostics/result.hpp"
#include "extension_datagrams.hpp"
#include "extension_frames.hpp"
#include "path_feeds.hpp"
#include "path_table.hpp"

namespace quic::detail {

class ConnectionExtensions {
 public:
  using Datagram = ExtensionDatagrams::Datagram;
  static constexpr std::uint64_t kFirstDatagramId = ExtensionDatagrams::kFirstDatagramId;

  // `changed` is called whenever something happened to the paths (an opening may have
  // completed).
  ConnectionExtensions(Side side, const PathConfig& config, bool takes_app_datagrams,
                       std::chrono::nanoseconds initial_rtt, std::function<void()> changed = {});

  // Adds the handshake extension to a TLS session; the object must outlive the session's
  // handshake.
  diagnostics::Result<void> attach(gnutls_session_t session);
  // The peer's announcement as it arrived in the handshake; unreadable settings count as
  // none (the connection goes on without extensions).
  void on_peer_settings(std::span<const std::uint8_t> bytes);
  const std::optional<ext::Capabilities>& peer() const { return peer_; }
  // True once the peer announced the extensions: datagrams then carry the leading byte.
  bool framed() const { return peer_.has_value(); }
  // After the handshake.
  void start(const Address& first_remote, std::uint64_t now);

  // True when packets leave on the path the table chooses rather than the transport's own.
  bool routing() const { return table_.multipath() || table_.nat_traversal(); }
  // Where a packet goes: the table's path when it routes, else where the transport sends it.
  Address destination(const Address& transport_choice) const {
    return routing() ? table_.send_address() : transport_choice;
  }
  // Packet sizes per path (see PacketSizeProbe), set before start(); and the largest packet
  // that may go to `to`.
  void set_packet_sizes(PacketSizes sizes) { table_.set_packet_sizes(std::move(sizes)); }
  std::size_t packet_bound(const Address& to) const { return table_.packet_bound(to); }
  // `newest`: the packet's number is above every earlier one's (see PacketNumbers).
  void on_packet_received(const Address& from, std::size_t bytes, std::uint64_t now, bool newest) {
    table_.on_packet_received(from, bytes, now, newest);
  }
  // A round-trip sample the transport took from its acknowledgements.
  void on_rtt_sample(std::chrono::nanoseconds sample) { table_.on_rtt_sample(sample); }
  void on_packet_sent(const Address& to, std::size_t bytes, std::uint64_t now, std::size_t packets = 1) {
    table_.on_packet_sent(to, bytes, now, packets);
  }
  // One received DATAGRAM frame. Extension messages are handled here; an application
  // payload is returned (without its leading byte).
  std::optional<std::span<const std::uint8_t>> on_datagram(std::span<const std::uint8_t> data,
                                                           const Address& from, std::uint64_t now);

  std::optional<std::uint64_t> next_deadline() const { return table_.next_deadline(); }
  void on_timeout(std::uint64_t now);
  // The connection ended: every path is discarded and the feeds end.
  void on_connection_closed(std::uint64_t now);

  // Extension datagrams ready to be written.
  bool has_pending();
  Datagram* front();
  // The front datagram went into a packet of `packet_bytes` (or was given up: its reliable
  // messages wait for the next one).
  void pop_front(bool written, std::size_t packet_bytes = 0);
  // The transport refused the front datagram outright: it is dropped with its messages.
  void discard_front();
  // The peer acknowledged a datagram; one that went to one address only shows that the peer
  // receives there, and that the path carries a packet of its size.
  void on_acked(std::uint64_t id, std::uint64_t now);
  void on_lost(std::uint64_t id);

  // The path operations of the public API (see PathTable).
  diagnostics::Result<PathId, PathError> open_path(const Address& remote, PathStatus status,
                                                   std::uint64_t now);
  std::shared_ptr<OpenSlot> open_slot(PathId id) const { return table_.open_slot(id); }
  diagnostics::Result<void, PathError> close_path(PathId id, std::uint64_t code, std::uint64_t now);
  bool set_path_status(PathId id, PathStatus status) { return table_.set_status(id, status); }
  diagnostics::Result<void, PathError> set_path_idle_timeout(PathId id, std::chrono::nanoseconds timeout) {
    return table_.set_idle_timeout(id, timeout);
  }
  diagnostics::Result<void, PathError> restart_path_idle_timer(PathId id, std::uint64_t now) {
    return table_.restart_idle_timer(id, now);
  }
  diagnostics::Result<void, PathError> ping_path(PathId id, std::uint64_t now) {
    return table_.ping(id, now);
  }
  std::optional<PathStats> path_stats(PathId id, std::uint64_t now) const { return table_.stats(id, now); }
  std::optional<PathInfo> path(PathId id) const { return table_.info(id); }
  std::vector<PathInfo> paths() const { return table_.paths(); }
  void network_changed(const NetworkHint& hint, std::uint64_t now);
  bool multipath() const { return table_.multipath(); }
  bool nat_traversal() const { return table_.nat_traversal(); }
  bool receives_observed_addresses() const { return table_.receives_observed_addresses(); }
  std::optional<ObservedAddress> last_observed() const { return table_.last_observed(); }
  diagnostics::Result<void, NatTraversalError> add_nat_candidate(const Address& a) {
    return table_.add_local_candidate(a);
  }
  void remove_nat_candidate(const Address& a) { table_.remove_local_candidate(a); }
  std::vector<Address> nat_candidates() const { return table_.local_candidates(); }
  diagnostics::Result<std::vector<Address>, NatTraversalError> remote_nat_candidates() const {
    return table_.remote_candidates();
  }
  diagnostics::Result<std::vector<Address>, NatTraversalError> initiate_nat_traversal_round(
      std::uint64_t now);

  runtime::BroadcastReceiver<PathEvent> path_events() const { return feeds_.subscribe_events(); }
  runtime::BroadcastReceiver<ObservedAddress> observed_addresses() const {
    return feeds_.subscribe_observed();
  }
  runtime::BroadcastReceiver<std::uint64_t> punch_requests() const {
    return feeds_.subscribe_punch_requests();
  }

 private:
  // Packs what the table wants sent into datagrams.
  void pack();
  // Reliable messages of a datagram that will not be acknowledged go again; a probe among them
  // counts as lost.
  void settle(ExtensionDatagrams::Dropped dropped);
  // Hands what the table reported to the feeds, and ends them once the table has closed.
  void publish();

  ext::Capabilities local_;
  std::optional<ext::Capabilities> peer_;
  PathTable table_;
  ExtensionDatagrams datagrams_;
  PathFeeds feeds_;
  std::function<void()> changed_;
};

}  // namespace quic::detail
