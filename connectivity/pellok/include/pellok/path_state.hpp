// The state of every known way of reaching one remote endpoint: where each address came from,
// whether a QUIC path to it is open, has closed after being open (inactive since an instant), or
// closed without ever being open (unusable); and the requests waiting for the remote to have
// any address. The map prunes stale entries so a remote reachable at many changing addresses
// does not pile them up.
//
// A protocol core: it belongs to one remote's actor, takes `now` from its caller and has no
// lock. Waiters are answered through their one-shot channels.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "diagnostics/result.hpp"
#include "pellok/address_lookup.hpp"
#include "pellok/network_path.hpp"
#include "pellok/transport_addr.hpp"
#include "quic/connection.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"

namespace pellok {

// Where an address came from.
struct AddrSource {
  enum class Kind : std::uint8_t {
    App,            // with the remote's address in a resolve request
    AddressLookup,  // an address-lookup service reported it (`provenance` names the service)
    PathOpened,     // a QUIC path to it opened
  };
  Kind kind = Kind::App;
  std::string provenance;
  friend bool operator==(const AddrSource&, const AddrSource&) = default;
};
struct AddrSourceHash {
  std::size_t operator()(const AddrSource& s) const noexcept;
};

// Whether a QUIC path to an address is open, was open, or closed without ever being open.
struct AddrStatus {
  enum class Kind : std::uint8_t { New, Open, Inactive, Unusable };
  Kind kind = Kind::New;
  runtime::Instant since{};  // Inactive only: the last closing
  friend bool operator==(const AddrStatus&, const AddrStatus&) = default;
};

struct PathState {
  std::unordered_map<AddrSource, runtime::Instant, AddrSourceHash> sources;
  AddrStatus status;
};

// Success, or why the remote has no address.
using ResolveResult = diagnostics::Result<void, AddressLookupError>;

class PathStateMap {
 public:
  // Pruning starts at this many entries and this many non-relay entries.
  static constexpr std::size_t kPruneThreshold = 30;
  // At most this many inactive entries go in one pruning.
  static constexpr std::size_t kMaxInactivePruned = 10;

  // The address's state, inserted as New without sources when absent.
  PathState& entry(const TransportAddr& addr);
  // Sets the source's instant to `now`.
  static void record_source(PathState& state, const AddrSource& source, runtime::Instant now);

  // Addresses learnt from one source (an IPv4-mapped IPv6 address as its IPv4 form): recorded;
  // waiters answered with success when the map turns non-empty; then pruned.
  void add_addrs(const std::vector<TransportAddr>& addrs, const AddrSource& source, runtime::Instant now);
  // A QUIC path to `addr` opened: Open, source PathOpened, waiters answered, pruned. (The
  // caller also sets the new path's status on its connection, set_path_status below.)
  void path_opened(const TransportAddr& addr, runtime::Instant now);
  // A path to `addr` closed and no other path uses it: Open or Inactive becomes Inactive since
  // now; New or Unusable becomes Unusable. Unknown addresses are left alone.
  void mark_inactive(const TransportAddr& addr, runtime::Instant now);

  void queue_waiter(runtime::OneshotSender<ResolveResult> waiter);
  // Answers every waiter in queue order: success while the map holds any address, whatever
  // `result` says; otherwise NoResults without errors for a success, else `result`'s error.
  void notify_pending(const ResolveResult& result);

  // Below 30 entries or 30 non-relay entries nothing happens. Otherwise every unusable entry
  // goes (all but 30 when every entry is unusable) and the ten entries inactive the longest.
  // Relay, open and new entries are never pruned.
  void prune_inactive();

  [[nodiscard]] const std::unordered_map<TransportAddr, PathState>& paths() const noexcept { return paths_; }
  [[nodiscard]] std::size_t waiters() const noexcept { return pending_.size(); }

 private:
  std::unordered_map<TransportAddr, PathState> paths_;
  std::deque<runtime::OneshotSender<ResolveResult>> pending_;
};

// Tells `connection` which of its paths is the chosen one: the path `id` (whose address is
// `path`) becomes available when it is the selected path, backup otherwise or when none is
// selected. Without multipath, or for a path the connection does not know, nothing happens.
void set_path_status(const std::optional<NetworkPath>& selected, quic::Connection& connection, quic::PathId id,
                     const NetworkPath& path);

}  // namespace pellok
