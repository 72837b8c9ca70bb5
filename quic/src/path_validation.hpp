#pragma once
// The numbered paths of one connection and their validation: a path carries traffic only
// after it echoed an unpredictable challenge from where it was sent. Also each path's status
// (with sequence numbers the peer orders them by), idle timer, round-trip statistics (kept for
// a while after the path is discarded), the choice of the path traffic leaves on, and
// following a peer whose address moved once it answers at the new one. No I/O: challenges go
// to the shared outbox, path events to the shared notices.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "diagnostics/result.hpp"
#include "path_context.hpp"

namespace quic::detail {

class PathValidation {
 public:
  explicit PathValidation(PathContext& ctx) : ctx_(ctx) {}
  PathValidation(const PathValidation&) = delete;
  PathValidation& operator=(const PathValidation&) = delete;

  // The first path, validated by the handshake itself.
  void start(const Address& remote, std::uint64_t now);

  // Opens a path to `remote` and challenges it, or names the path that already goes there.
  diagnostics::Result<PathId, PathError> open(const Address& remote, PathStatus status, std::uint64_t now);
  std::shared_ptr<OpenSlot> open_slot(PathId id) const;
  // Abandons a path (the peer is told); never the last validated one.
  diagnostics::Result<void, PathError> close(PathId id, std::uint64_t code, std::uint64_t now);
  // True when the status changed (and the peer is told).
  bool set_status(PathId id, PathStatus status);
  std::optional<std::uint64_t> status_sequence(PathId id) const;
  // A timeout of zero or less turns the path's idle timer off.
  diagnostics::Result<void, PathError> set_idle_timeout(PathId id, std::chrono::nanoseconds timeout);
  diagnostics::Result<void, PathError> restart_idle_timer(PathId id, std::uint64_t now);
  // Sends a challenge; its answer is a round-trip sample.
  diagnostics::Result<void, PathError> ping(PathId id, std::uint64_t now);
  // True when a path goes to `a`; one not validated yet is challenged again at once.
  bool rechallenge(const Address& a, std::uint64_t now);
  void network_changed(const NetworkHint& hint, std::uint64_t now);

  std::optional<PathStats> stats(PathId id, std::uint64_t now) const;
  std::optional<PathInfo> info(PathId id) const;
  std::vector<PathInfo> paths() const;

  // Where traffic goes now: an available validated path, else a backup one, else the first
  // path's address. A path whose status this side never chose follows the peer's status.
  // While the peer's move to a new address is being checked, traffic goes to the new address
  // already, but no more than three times the bytes that came from there.
  Address send_address() const;
  // An authenticated packet arrived from `from`. Ordinary traffic from an address no path
  // knows means the peer's address moved: the path traffic goes on is checked at the new
  // address, sends there at once (within the limit above, so the old address's unanswered
  // packets cannot hold everything back) and keeps it once it answers; when it never answers
  // there, traffic goes back to the old address. With no validated path left, the address
  // traffic falls back to moves the same way. Names the path when it follows the peer at
  // once (the peer was reached at the new address a moment ago, see on_reached). Only the
  // peer's newest packet starts a check (`newest`): a copy of a packet already read, or a late
  // one, comes from wherever the peer also sent it, not from where it moved.
  std::optional<PathInfo> on_packet_received(const Address& from, std::size_t bytes, std::uint64_t now,
                                             bool newest = true);
  // The peer acknowledged a packet that went to `to` and nowhere else: it receives there, which
  // is what an answer to a challenge shows. A path whose peer was seen moving to `to` follows
  // it (and is named); a move to `to` seen shortly after is followed at once. This matters
  // when the challenge cannot leave: the transport puts the data it resends ahead of it in
  // every packet, and after a move that data may be all the old address never acknowledged.
  std::optional<PathInfo> on_reached(const Address& to, std::uint64_t now);
  void on_packet_sent(const Address& to, std::size_t bytes, std::uint64_t now, std::size_t packets);
  // A round-trip sample of the connection's own (from acknowledgements): it measured the path
  // traffic goes on, whose estimate it joins. A path's other samples come from its challenges.
  void on_rtt_sample(std::chrono::nanoseconds sample);

  // The largest packet that may go to `to`: what a validated path there was shown to carry,
  // else the floor. While the peer's move away from a path is checked, traffic may switch
  // between the two addresses from one packet to the next, so both keep to the floor.
  std::size_t packet_bound(const Address& to) const;
  // A packet of `bytes` that went to `to` alone was acknowledged (`probe`: it was a padded
  // probe of the path's packet size).
  void on_carried(const Address& to, std::size_t bytes, bool probe);
  // The padded probe that went to `to` was lost, or never left.
  void on_probe_lost(const Address& to);

  // The peer's messages about paths. A response that confirms the peer's address on a path
  // (a validation, or a move the peer answered at) names that path.
  void on_challenge(const ext::PathChallenge& m, const Address& from, std::uint64_t now);
  std::optional<PathInfo> on_response(const ext::PathResponse& m, const Address& from, std::uint64_t now);
  void on_status(const ext::PathStatusUpdate& m);
  void on_abandon(const ext::PathAbandon& m, std::uint64_t now);

  // Every live path is abandoned and discarded.
  void on_connection_closed(std::uint64_t now);

  std::optional<std::uint64_t> next_deadline() const;
  void on_timeout(std::uint64_t now);

 private:
  // The peer's packets come from a new address (its translator moved it): checked before
  // traffic follows.
  struct Move {
    Address to;
    std::uint64_t received = 0;  // bytes from the new address and sent there so far
    std::uint64_t sent = 0;
    std::uint32_t challenges = 0;
    std::uint64_t next_challenge = 0;
  };
  struct Sent {
    std::uint64_t at = 0;
    Address to;
  };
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
    std::map<ext::ChallengeData, Sent> challenges;  // outstanding: data -> when and where
    std::optional<Move> move;
    std::uint32_t challenges_sent = 0;
    std::uint64_t next_challenge = 0;
    // A path not validated by then fails (after its last challenge it waits for this).
    std::uint64_t validation_deadline = 0;
    std::optional<std::chrono::nanoseconds> idle_timeout;
    std::uint64_t last_activity = 0;
    std::uint64_t last_ping = 0;
    // Sends to the path (while traffic goes on it) since anything last arrived from it, when
    // the second of them left, and when the path was challenged because of them.
    std::uint32_t unanswered = 0;
    std::uint64_t unanswered_since = 0;
    std::optional<std::uint64_t> unanswered_check;
    std::shared_ptr<OpenSlot> slot;
    PathStats stats;
    PacketSizeProbe size;
  };
  struct Retained {
    PathStats stats;
    std::uint64_t until = 0;
  };

  Path* find(PathId id);
  const Path* find(PathId id) const;
  Path* find_by_address(const Address& a);
  // The path traffic goes on (see send_address); null before the first path.
  const Path* chosen() const;
  std::size_t validated_count() const;
  Path& add_path(PathId id, const Address& remote, PathStatus status, std::uint64_t now);
  void send_challenge(Path& p, std::uint64_t now);
  // Sends the path's next padded probe of a larger packet size, when one is due.
  void probe_size(Path& p);
  void send_challenge_to(Path& p, const Address& to, std::uint64_t now);
  // Starts checking the peer's move to `to` (the path traffic goes on, or with none the
  // fallback address), or follows it at once when the peer was reached there a moment ago.
  // Names the path that followed.
  std::optional<PathInfo> start_move(Path* p, const Address& to, std::size_t bytes, std::uint64_t now);
  void challenge_move(Path* p, std::uint64_t now);
  static void remember_challenge(std::map<ext::ChallengeData, Sent>& challenges, const ext::ChallengeData& data,
                                 Sent sent);
  static bool may_send_to_move(const std::optional<Move>& m);
  void rtt_sample(Path& p, std::chrono::nanoseconds sample);
  std::chrono::nanoseconds pto(const Path& p) const;
  // How long a new path has to answer its first challenge.
  std::chrono::nanoseconds validation_window(const Path& p) const;
  std::uint64_t idle_deadline(const Path& p) const;
  // When a quiet path is pinged next; nullopt when it is not.
  std::optional<std::uint64_t> keep_alive_due(const Path& p) const;
  // When a path that is sent to without answering is challenged, or, once it was, abandoned.
  std::optional<std::uint64_t> unanswered_due(const Path& p) const;
  void abandon(PathId id, PathAbandonReason reason, bool tell_peer, std::uint64_t now);
  // The path goes to the address its peer moved to, for good, and so does the address traffic
  // falls back to when no path is left, if it was the one the peer left. An established path
  // is reported established again, at its new remote.
  void follow_move(Path& p, const Address& to);
  void follow_fallback_move(const Address& to);
  bool reached_recently(const Address& a, std::uint64_t now) const;
  static PathInfo info_of(const Path& p) { return PathInfo{p.id, p.remote, p.status, p.validated}; }

  PathContext& ctx_;
  std::uint64_t next_id_ = 1;
  Address first_remote_;
  std::map<PathId, Path> paths_;
  std::set<PathId> closed_ids_;
  std::map<PathId, Retained> retained_;
  // The peer's move checked while no path is validated, and that check's challenges.
  std::optional<Move> fallback_move_;
  std::map<ext::ChallengeData, Sent> fallback_challenges_;
  bool packet_had_challenge_ = false;
  // Addresses the peer lately acknowledged packets at, and when (the last few).
  struct Reached {
    Address to;
    std::uint64_t at = 0;
  };
  static constexpr std::size_t kMaxReached = 4;
  std::vector<Reached> reached_;
};

}  // namespace quic::detail
