// What one connection's users see of its paths: the open paths in the order they were
// registered, the one selected to carry traffic, and whether the connection is over. The
// remote's state actor is the only writer (PathWatcherWriter); any number of readers copy the
// current state, wait for its next change, or follow the stream of updates, which keeps the
// last 8 (a reader further behind is told it missed some).
//
// Threads: readers on any thread. The state lock is held only to copy or change the record,
// never while readers are woken or an update is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/container/small_vector.hpp>

#include "pellok/remote_connection.hpp"
#include "pellok/transport_addr.hpp"
#include "quic/path.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/watch.hpp"

namespace pellok {

using pellok_base::PublishedAddr;

// One open path of the connection.
struct WatchedPath {
  quic::PathId id = 0;
  // The remote address as peers publish it: an IP socket address, a relay URL, a custom address.
  PublishedAddr addr;
  // The same with the remote's id for a relay path: the key the actor keeps the path under.
  TransportAddr transport;
  // Reaches the QUIC path for its statistics while the connection lives.
  std::weak_ptr<RemoteConnection> connection;

  [[nodiscard]] std::optional<quic::PathStats> stats() const;
};

using WatchedPathList = boost::container::small_vector<WatchedPath, 4>;

struct PathWatcherEvent {
  enum class Kind : std::uint8_t { PathOpened = 0, PathClosed = 1, PathSelected = 2 };
  Kind kind = Kind::PathOpened;
  quic::PathId id = 0;
  TransportAddr addr;
  std::optional<quic::PathStats> stats;  // PathClosed: the path's final statistics
};

enum class PathKind : std::uint8_t { None, Direct, Relayed };
std::string_view to_string(PathKind kind);

struct PathWatcherState {
  WatchedPathList paths;
  std::optional<quic::PathId> selected;
  bool closed = false;
};

inline constexpr std::size_t kPathWatcherBacklog = 8;

namespace detail {
struct PathWatcherShared {
  PathWatcherShared();
  mutable std::mutex mutex;
  PathWatcherState state;
  runtime::WatchSender<std::uint64_t> changes;  // moves on each wake-up of waiting readers
  runtime::WatchReceiver<std::uint64_t> changes_rx;

  void wake();
};
}  // namespace detail

// The readers' handle, kept by the connection's users.
class PathWatcher {
 public:
  PathWatcher() = default;

  [[nodiscard]] PathWatcherState state() const;
  // Direct when the selected path has an IP address, relayed for a relay or custom address,
  // none when nothing is selected or the selected id is not among the paths.
  [[nodiscard]] PathKind selected_path_kind() const;
  [[nodiscard]] bool is_closed() const;
  // A receiver of the readers' wake-ups: changed() returns on the next change or the close.
  [[nodiscard]] runtime::WatchReceiver<std::uint64_t> changes() const;
  // Updates published from now on, in order.
  [[nodiscard]] runtime::BroadcastReceiver<PathWatcherEvent> subscribe() const;
  [[nodiscard]] bool valid() const noexcept { return shared_ != nullptr; }

 private:
  friend class PathWatcherWriter;
  PathWatcher(std::shared_ptr<detail::PathWatcherShared> s, runtime::BroadcastSender<PathWatcherEvent> u)
      : shared_(std::move(s)), updates_(std::move(u)) {}
  std::shared_ptr<detail::PathWatcherShared> shared_;
  runtime::BroadcastSender<PathWatcherEvent> updates_;
};

// The actor's half.
class PathWatcherWriter {
 public:
  PathWatcherWriter();

  [[nodiscard]] PathWatcher watcher() const { return PathWatcher(shared_, updates_); }
  [[nodiscard]] PathWatcherState state() const;

  // Replaces the path of the same id, or appends; wakes readers and publishes PathOpened.
  void register_path(WatchedPath info);
  // Selects the open path whose address is `selected`: when its id differs from the current
  // selection, sets it, wakes readers and publishes PathSelected. Without such a path the
  // selection is cleared quietly.
  void select(const TransportAddr& selected);
  // Clears a selection naming `id` and removes the path. When it was listed, wakes readers and
  // publishes PathClosed with `stats`; returns whether it was listed.
  bool abandon(quic::PathId id, const TransportAddr& addr, const std::optional<quic::PathStats>& stats);
  // The connection closed: PathClosed for each listed path found in `info`, then closed.
  // Nothing when already closed.
  void connection_closed(const ConnectionCloseInfo& info);
  // Sets closed and wakes readers once; a second close does nothing.
  void close();

 private:
  std::shared_ptr<detail::PathWatcherShared> shared_;
  runtime::BroadcastSender<PathWatcherEvent> updates_;
};

}  // namespace pellok
