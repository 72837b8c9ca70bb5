#pragma once
// The paths of one connection, kept apart from the packet machinery: numbering, validation
// by challenge, status with sequence numbers, idle timers, per-path round-trip statistics
// (kept for a while after a path is discarded), observed-address reports and NAT-traversal
// candidates and rounds. It does no I/O: what it wants sent waits in its outbox, and the
// connection routes every packet to the address send_address() names.
//
// The underlying transport keeps one network path; this table decides which real address
// each datagram leaves on and which arriving addresses belong to the connection.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "extension_frames.hpp"
#include "quic/connection.hpp"
#include "quic/path.hpp"
#include "runtime/broadcast.hpp"

namespace quic::detail {

// Completion of one path opening, shared with whoever waits for it.
struct OpenSlot {
  std::optional<std::optional<PathError>> outcome;  // set once: nullopt inside means success
  std::function<void()> on_done;
  void complete(std::optional<PathError> e) {
    if (outcome) return;
    outcome = e;
    if (on_done) on_done();
  }
};

// One message the table wants sent: to a given address (a path probe) or on whatever path
// carries traffic (to empty).
struct Outgoing {
  std::optional<Address> to;
  ext::Message message;
  bool reliable = false;
};

class PathTable {
 public:
  using Random = std::function<void(std::span<std::uint8_t>)>;
  static constexpr std::size_t kEventBacklog = 64;
  static constexpr std::uint64_t kMaxSequence = ext::kMaxVarint;

  PathTable(Side side, PathConfig config, std::chrono::nanoseconds initial_rtt, Random random = {});

  // After the handshake: what the peer announced, and the first path (validated by the
  // handshake itself).
  void start(const ext::Capabilities& local, const std::optional<ext::Capabilities>& peer,
             const Address& remote, std::uint64_t now);
  bool multipath() const { return multipath_; }
  bool nat_traversal() const { return nat_; }
  bool reports_observed_addresses() const { return send_reports_; }
  bool receives_observed_addresses() const { return receive_reports_; }
  Side side() const { return side_; }

  // Opens a path to `remote`, or returns the path that already goes there.
  // Opens a path to `remote` (writing its id into `id`), or names the path that already goes
  // there.
  std::optional<PathError> open(const Address& remote, PathStatus status, std::uint64_t now, PathId& id);
  std::shared_ptr<OpenSlot> open_slot(PathId id) const;
  std::optional<PathError> close(PathId id, std::uint64_t code, std::uint64_t now);
  // True when the status changed (and the peer is told).
  bool set_status(PathId id, PathStatus status);
  std::optional<PathError> set_idle_timeout(PathId id, std::chrono::nanoseconds timeout);
  std::optional<PathError> restart_idle_timer(PathId id, std::uint64_t now);
  std::optional<PathError> ping(PathId id, std::uint64_t now);
  std::optional<PathStats> stats(PathId id, std::uint64_t now) const;
  std::optional<PathInfo> info(PathId id) const;
  std::vector<PathInfo> paths() const;
  std::optional<std::uint64_t> status_sequence(PathId id) const;
  void network_changed(const NetworkHint& hint, std::uint64_t now);

  // Where traffic goes now: an available validated path, else a backup one, else the first
  // path's address. A path whose status this side never chose follows the peer's status.
  Address send_address() const;
  // An authenticated packet arrived from `from`. Ordinary traffic from an address no path
  // knows means the peer's address moved: the path traffic goes on is checked at the new
  // address and follows it once it answers.
  void on_packet_received(const Address& from, std::size_t bytes, std::uint64_t now);
  void on_packet_sent(const Address& to, std::size_t bytes, std::size_t packets = 1);
  // Extension messages that arrived in one datagram from `from`.
  void on_messages(std::span<const ext::Message> messages, const Address& from, std::uint64_t now);
  // The connection ended: every live path is abandoned and discarded.
  void on_connection_closed(std::uint64_t now);

  std::optional<std::uint64_t> next_deadline() const;
  void on_timeout(std::uint64_t now);

  // What waits to be sent; taking it empties the outbox.
  std::vector<Outgoing> take_outbox();
  bool has_outgoing() const { return !outbox_.empty(); }
  // A reliable message whose datagram was lost is queued again.
  void resend(std::vector<Outgoing> lost);

  // The feeds end (after what they still hold) once the connection has closed.
  runtime::BroadcastReceiver<PathEvent> subscribe_events() const;
  runtime::BroadcastReceiver<ObservedAddress> subscribe_observed() const;
  runtime::BroadcastReceiver<std::uint64_t> subscribe_punch_requests() const;
  std::optional<ObservedAddress> last_observed() const { return last_observed_; }

  // NAT traversal.
  std::optional<NatTraversalError> add_local_candidate(const Address& a);
  void remove_local_candidate(const Address& a);
  std::vector<Address> local_candidates() const;
  std::optional<NatTraversalError> remote_candidates(std::vector<Address>& out) const;
  std::optional<NatTraversalError> initiate_round(std::uint64_t now, std::vector<Address>& out);
  std::uint64_t round() const { return round_; }

 private:
  struct Path {
    PathId id = 0;
    Address remote;
    PathStatus status = PathStatus::Backup;
    std::uint64_t status_seq = 0;
    std::optional<std::uint64_t> remote_status_seq;
    std::optional<PathStatus> remote_status;
    bool explicit_status = false;  // this side chose the status; else the peer's is followed
    bool validated = false;
    bool established_sent = false;
    struct Sent {
      std::uint64_t at = 0;
      Address to;
    };
    std::map<ext::ChallengeData, Sent> challenges;  // outstanding: data -> when and where
    // The peer's packets come from a new address (its translator moved it): checked before
    // traffic follows.
    std::optional<Address> pending_remote;
    std::uint32_t pending_challenges = 0;
    std::uint64_t next_pending_challenge = 0;
    std::uint32_t challenges_sent = 0;
    std::uint64_t next_challenge = 0;
    std::optional<std::chrono::nanoseconds> idle_timeout;
    std::uint64_t last_activity = 0;
    std::shared_ptr<OpenSlot> slot;
    PathStats stats;
  };
  struct Retained {
    PathStats stats;
    std::uint64_t until = 0;
  };

  Path* find(PathId id);
  const Path* find(PathId id) const;
  Path* find_by_address(const Address& a);
  std::size_t live_count() const;
  void send_challenge(Path& p, std::uint64_t now);
  void send_challenge_to(Path& p, const Address& to, std::uint64_t now);
  void rtt_sample(Path& p, std::chrono::nanoseconds sample);
  std::uint64_t idle_deadline(const Path& p) const;
  std::chrono::nanoseconds pto(const Path& p) const;
  void abandon(PathId id, PathAbandonReason reason, bool tell_peer, std::uint64_t now);
  void report_observed(const Path& p);
  Path& add_path(PathId id, const Address& remote, PathStatus status, std::uint64_t now);
  void challenge_data(ext::ChallengeData& d) { random_({d.data(), d.size()}); }
  void handle(const ext::Message& m, const Address& from, std::uint64_t now);

  Side side_;
  PathConfig config_;
  std::chrono::nanoseconds initial_rtt_;
  Random random_;
  bool started_ = false;
  bool multipath_ = false;
  bool nat_ = false;
  bool send_reports_ = false;
  bool receive_reports_ = false;
  bool closed_ = false;
  std::uint32_t max_paths_ = 1;
  std::uint32_t max_nat_addresses_ = 0;
  std::uint64_t next_id_ = 1;
  Address first_remote_;
  std::map<PathId, Path> paths_;
  std::set<PathId> closed_ids_;
  std::map<PathId, Retained> retained_;
  std::vector<Outgoing> outbox_;
  runtime::BroadcastSender<PathEvent> events_;
  runtime::BroadcastSender<ObservedAddress> observed_;
  runtime::BroadcastSender<std::uint64_t> punch_requests_;
  std::optional<ObservedAddress> last_observed_;
  bool packet_had_challenge_ = false;
  std::uint64_t observed_seq_ = 0;  // of the reports this side sends

  // NAT traversal.
  std::map<Address, std::uint64_t> local_candidates_;  // address -> sequence number
  std::uint64_t next_address_seq_ = 0;
  std::map<std::uint64_t, Address> remote_candidates_;  // the peer's, by its sequence number
  std::uint64_t round_ = 0;
  std::set<Address> punch_targets_;  // the server's probes of the current round
  struct Probe {
    Address to;
    std::uint64_t round;
    std::uint32_t left;
    std::uint64_t next;
  };
  std::vector<Probe> probes_;
};

}  // namespace quic::detail
