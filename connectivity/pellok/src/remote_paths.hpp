// The ways of reaching one remote: the addresses known of it (path_state.hpp), the connections
// to it and the paths each has, and which of those paths is selected. It registers a
// connection's paths as they are established, opens paths on the connections this endpoint
// dialled (a backup path to each relay of the remote beside the direct ones), punches holes
// through address translators (on the lowest-numbered dialled connection that is not silent),
// moves traffic to the path the selector names, closing surplus direct paths (code 62) once a
// check of the kept path heard it answer (selection_check.hpp), and falls back to the remote's
// relays when a direct path dies.
//
// Hole punching runs after a connection is added, after a major network change, on a
// connection's punch request, when a scheduled round is due, when this endpoint's direct
// addresses change, and on a direct-path check unless every live connection has a direct path
// with a round-trip time of at most kGoodDirectRtt. Selection runs after a connection is added
// and after a path is established or abandoned; a closing connection only clears the selection
// when it was the last one.
//
// A passive part: no clock (callers pass `now`), nothing it waits for. It starts the remote's
// address lookup when it wants one, and hands the running lookup to the caller to wait on; it
// reads this endpoint's current direct addresses from their watch without waiting on it.
// Threads: one owner (the remote's actor); connections are used on that task only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "address_lookup_merge.hpp"
#include "connection_entry.hpp"
#include "hole_punching.hpp"
#include "path_opening.hpp"
#include "pellok/direct_addrs.hpp"
#include "pellok/mapped_addrs.hpp"
#include "pellok/path_selector.hpp"
#include "pellok/path_state.hpp"
#include "pellok/remote_map.hpp"
#include "runtime/clock.hpp"
#include "runtime/watch.hpp"
#include "selection_check.hpp"

namespace pellok {

namespace remote_state {
inline constexpr auto kRelayPathIdleTimeout = std::chrono::seconds(30);
inline constexpr auto kGoodDirectRtt = std::chrono::milliseconds(10);
// The application code of a surplus direct path closed by selection.
inline constexpr std::uint64_t kSurplusPathCode = 62;
}  // namespace remote_state

class RemotePaths {
 public:
  // `mapped` shares the socket's tables of mapped addresses; `local` watches this endpoint's own
  // direct addresses.
  RemotePaths(EndpointId id, std::shared_ptr<const PathSelector> selector, MappedAddrs mapped,
              std::shared_ptr<AddressLookupServices> lookup,
              runtime::WatchReceiver<std::set<DirectAddr>> local);

  // Takes over `connection` (replacing one of the same id), registers its first path, opens its
  // relay backups, punches and selects; returns the connection's path watcher.
  std::shared_ptr<PathWatcher> add_connection(std::shared_ptr<RemoteConnection> connection,
                                              runtime::Instant now);
  // A dial wants the remote reachable over `addrs`: they are recorded, the dialled connections
  // open their relay backups, and `reply` is answered once the remote has any address. Without
  // a selected path the remote is looked up; with one, a dial's check of it starts.
  void resolve(const std::set<PublishedAddr>& addrs, std::shared_ptr<ResolveReply> reply,
               runtime::Instant now);
  // Every known address, and whether a path to it is open.
  [[nodiscard]] RemoteInfoReply info() const;
  // Pings every path; a major change also punches.
  void network_change(bool is_major, runtime::Instant now);

  // A path event of connection `id`; a lag notice changes nothing.
  void path_event(std::uint64_t id, const runtime::BroadcastRecv<quic::PathEvent>& event,
                  runtime::Instant now);
  // A connection asked for a hole-punching round.
  void punch_requested(runtime::Instant now) { do_holepunching(now); }
  // Connection `id` has closed; its watcher learns how.
  void connection_closed(std::uint64_t id, const ConnectionCloseInfo& info);
  // This endpoint's direct addresses changed: every connection advertises them, then a punch.
  void local_addrs_changed(runtime::Instant now);
  // The next result of the running lookup (none: it ended). An error, or its end, answers the
  // waiting dials and ends the lookup.
  void lookup_result(std::optional<AddressLookupMerge::Next> result, runtime::Instant now);
  // The periodic check: a punch unless every connection has a fast direct path.
  void direct_path_check(runtime::Instant now);

  // When the next path opening retry, scheduled punch or check of the selected path is due.
  [[nodiscard]] std::optional<runtime::Instant> next_deadline() const;
  // The packets that end the running check early (SelectionCheck::awaited_answers).
  [[nodiscard]] std::vector<SelectionCheck::AwaitedAnswer> awaited_answers() const;
  // Serves the first of those that is due at `now`, in that order (a check also once its answer
  // came); false when none is.
  bool serve_due(runtime::Instant now);

  // The running address lookup, for the caller to wait on; none while no lookup runs.
  [[nodiscard]] AddressLookupMerge* lookup() { return lookup_ ? &*lookup_ : nullptr; }
  [[nodiscard]] const std::optional<TransportAddr>& selected() const noexcept { return selected_; }
  [[nodiscard]] const PathStateMap& known() const noexcept { return known_; }
  // Without connections and without dials waiting for an address.
  [[nodiscard]] bool idle() const { return connections_.empty() && known_.waiters() == 0; }

 private:
  [[nodiscard]] TransportAddr transport_addr(const PublishedAddr& a) const;
  [[nodiscard]] std::set<SocketAddr> local_addr_set() const;
  void start_lookup();
  bool check_selected_path(bool dialled, runtime::Instant now);
  void selection_check_ended(SelectionCheck::End end, runtime::Instant now);
  std::optional<TransportAddr> register_path(ConnectionEntry& entry, quic::PathId path_id,
                                             runtime::Instant now);
  void open_relay_backups(ConnectionEntry& entry, runtime::Instant now);
  void fall_back_to_relays(ConnectionEntry& entry, runtime::Instant now);
  void set_path_status(RemoteConnection& conn, quic::PathId path_id, const TransportAddr& addr) const;
  void open_path(ConnectionEntry& entry, const TransportAddr& target, runtime::Instant now);
  void open_paths(const std::deque<TransportAddr>& targets, runtime::Instant now);
  // `selection_answered`: a check of the selected path just heard it answer.
  void select_path(runtime::Instant now, bool selection_answered = false);
  void do_holepunching(runtime::Instant now);

  EndpointId id_;
  std::shared_ptr<const PathSelector> selector_;
  MappedAddrs mapped_;
  std::shared_ptr<AddressLookupServices> services_;
  runtime::WatchReceiver<std::set<DirectAddr>> local_;

  ConnectionEntries connections_;
  PathStateMap known_;
  PathOpening opening_;
  HolePunching punching_;
  std::optional<TransportAddr> selected_;
  SelectionCheck check_;
  // Selection kept a surplus direct path open until a check of the selected path answers.
  bool surplus_held_ = false;
  std::optional<AddressLookupMerge> lookup_;
};

}  // namespace pellok
