#pragma once
// The paths of one connection as its packet machinery sees them: three mechanisms (path
// validation, NAT traversal, observed addresses) over one shared context, each extension
// message handed to the one that handles it, one next deadline over all three. It does no I/O
// and holds nothing synchronised: what it wants sent waits in its outbox and what happened in
// its notices, both taken by the connection after each call.
//
// The underlying transport keeps one network path; this table decides which real address
// each datagram leaves on (send_address) and which arriving addresses belong to the
// connection.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "diagnostics/result.hpp"
#include "nat_traversal.hpp"
#include "observed_addresses.hpp"
#include "path_context.hpp"
#include "path_validation.hpp"

namespace quic::detail {

class PathTable {
 public:
  using Random = PathContext::Random;

  // `random` fills challenge data; the system's secure source when empty.
  PathTable(Side side, PathConfig config, std::chrono::nanoseconds initial_rtt, Random random = {});
  PathTable(const PathTable&) = delete;
  PathTable& operator=(const PathTable&) = delete;

  // After the handshake: what the peer announced, and the first path (validated by the
  // handshake itself).
  void start(const ext::Capabilities& local, const std::optional<ext::Capabilities>& peer,
             const Address& remote, std::uint64_t now);
  bool multipath() const { return ctx_.multipath; }
  bool nat_traversal() const { return ctx_.nat; }
  bool receives_observed_addresses() const { return ctx_.receive_reports; }
  bool closed() const { return ctx_.closed; }

  // Paths (see PathValidation).
  diagnostics::Result<PathId, PathError> open(const Address& remote, PathStatus status, std::uint64_t now) {
    return paths_.open(remote, status, now);
  }
  std::shared_ptr<OpenSlot> open_slot(PathId id) const { return paths_.open_slot(id); }
  diagnostics::Result<void, PathError> close(PathId id, std::uint64_t code, std::uint64_t now) {
    return paths_.close(id, code, now);
  }
  bool set_status(PathId id, PathStatus status) { return paths_.set_status(id, status); }
  diagnostics::Result<void, PathError> set_idle_timeout(PathId id, std::chrono::nanoseconds timeout) {
    return paths_.set_idle_timeout(id, timeout);
  }
  diagnostics::Result<void, PathError> restart_idle_timer(PathId id, std::uint64_t now) {
    return paths_.restart_idle_timer(id, now);
  }
  diagnostics::Result<void, PathError> ping(PathId id, std::uint64_t now) { return paths_.ping(id, now); }
  std::optional<PathStats> stats(PathId id, std::uint64_t now) const { return paths_.stats(id, now); }
  std::optional<PathInfo> info(PathId id) const { return paths_.info(id); }
  std::vector<PathInfo> paths() const { return paths_.paths(); }
  std::optional<std::uint64_t> status_sequence(PathId id) const { return paths_.status_sequence(id); }
  void network_changed(const NetworkHint& hint, std::uint64_t now);

  // Routing and accounting of the connection's packets.
  Address send_address() const { return paths_.send_address(); }
  void on_packet_received(const Address& from, std::size_t bytes, std::uint64_t now, bool newest = true) {
    if (auto moved = paths_.on_packet_received(from, bytes, now, newest)) observed_.report(moved->id, moved->remote);
  }
  // The peer acknowledged a packet that went to `to` alone (see PathValidation::on_reached).
  void on_reached(const Address& to, std::uint64_t now) {
    if (auto moved = paths_.on_reached(to, now)) observed_.report(moved->id, moved->remote);
  }
  void on_packet_sent(const Address& to, std::size_t bytes, std::uint64_t now, std::size_t packets = 1) {
    paths_.on_packet_sent(to, bytes, now, packets);
  }
  void on_rtt_sample(std::chrono::nanoseconds sample) { paths_.on_rtt_sample(sample); }

  // Packet sizes per path (see PacketSizeProbe); set before start(). Without probe sizes every
  // path keeps to the floor.
  void set_packet_sizes(PacketSizes sizes) { ctx_.packet_sizes = std::move(sizes); }
  const PacketSizes& packet_sizes() const { return ctx_.packet_sizes; }
  std::size_t packet_bound(const Address& to) const { return paths_.packet_bound(to); }
  void on_carried(const Address& to, std::size_t bytes, bool probe) { paths_.on_carried(to, bytes, probe); }
  void on_probe_lost(const Address& to) { paths_.on_probe_lost(to); }

  // Extension messages that arrived in one datagram from `from`.
  void on_messages(std::span<const ext::Message> messages, const Address& from, std::uint64_t now);
  // The connection ended: every live path is abandoned and discarded; nothing more is sent.
  void on_connection_closed(std::uint64_t now);

  std::optional<std::uint64_t> next_deadline() const;
  void on_timeout(std::uint64_t now);

  // What waits to be sent; taking it empties the outbox.
  std::vector<Outgoing> take_outbox();
  bool has_outgoing() const { return !ctx_.outbox.empty(); }
  // A reliable message whose datagram was lost is queued again.
  void resend(std::vector<Outgoing> lost);
  // What happened since the last call, in order.
  std::vector<Notice> take_notices();
  bool has_notices() const { return !ctx_.notices.empty(); }

  std::optional<ObservedAddress> last_observed() const { return observed_.last(); }

  // NAT traversal (see NatTraversal).
  diagnostics::Result<void, NatTraversalError> add_local_candidate(const Address& a) {
    return nat_.add_local_candidate(a);
  }
  void remove_local_candidate(const Address& a) { nat_.remove_local_candidate(a); }
  std::vector<Address> local_candidates() const { return nat_.local_candidates(); }
  diagnostics::Result<std::vector<Address>, NatTraversalError> remote_candidates() const {
    return nat_.remote_candidates();
  }
  diagnostics::Result<std::vector<Address>, NatTraversalError> initiate_round(std::uint64_t now) {
    return nat_.initiate_round(paths_, now);
  }
  std::uint64_t round() const { return nat_.round(); }

 private:
  PathContext ctx_;
  PathValidation paths_{ctx_};
  NatTraversal nat_{ctx_};
  ObservedAddresses observed_{ctx_};
};

}  // namespace quic::detail
