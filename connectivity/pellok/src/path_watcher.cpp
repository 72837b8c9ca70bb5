/*
 * Keeps a connection's paths, the selected path and a closed flag behind one mutex, where the
 * writer changes them and the watcher reads them. Readers hear of changes in two ways: a counter
 * they can wait on, and a broadcast of events that name the path concerned. The counter carries no
 * content, so a woken reader has to fetch the state itself. For that reason the writer lets go of
 * the lock before it bumps the counter.
 */
#include "pellok/path_watcher.hpp"

#include <algorithm>

namespace pellok {

std::optional<quic::PathStats> WatchedPath::stats() const {
  const auto c = connection.lock();
  // The connection is held weakly and may be gone; a connection that is gone and one that has
  // closed both give no statistics.
  if (!c || !c->alive()) return std::nullopt;
  return c->path_stats(id);
}

std::string_view to_string(PathKind kind) {
  switch (kind) {
    case PathKind::Direct:
      return "direct";
    case PathKind::Relayed:
      return "relayed";
    // Breaks instead of returning, so that a value outside the enum ends at the same "none".
    case PathKind::None:
      break;
  }
  return "none";
}

namespace detail {

PathWatcherShared::PathWatcherShared() {
  auto [tx, rx] = runtime::watch<std::uint64_t>(0);
  changes = std::move(tx);
  changes_rx = std::move(rx);
}

// The number only has to differ from the one before: it says that something changed, not what.
void PathWatcherShared::wake() {
  changes.modify([](std::uint64_t& n) { ++n; });
}

}  // namespace detail

PathWatcherState PathWatcher::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

// Copies the list and the selection under one lock, so both come from the same moment, and
// searches the copy after the lock is released.
PathKind PathWatcher::selected_path_kind() const {
  WatchedPathList paths;
  std::optional<quic::PathId> selected;
  {
    std::lock_guard lock(shared_->mutex);
    paths = shared_->state.paths;
    selected = shared_->state.selected;
  }
  if (!selected) return PathKind::None;
  const auto it =
      std::find_if(paths.begin(), paths.end(), [&](const WatchedPath& p) { return p.id == *selected; });
  if (it == paths.end()) return PathKind::None;
  // A path whose address has an IP form counts as direct, any other as relayed.
  return it->addr.ip() != nullptr ? PathKind::Direct : PathKind::Relayed;
}

bool PathWatcher::is_closed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.closed;
}

// The copy is marked as up to date, so it reports only changes made after this call. Take the
// receiver first and read state() second; in the other order a change between the two goes
// unnoticed.
runtime::WatchReceiver<std::uint64_t> PathWatcher::changes() const {
  auto rx = shared_->changes_rx;
  (void)rx.get_and_update();
  return rx;
}

runtime::BroadcastReceiver<PathWatcherEvent> PathWatcher::subscribe() const { return updates_.subscribe(); }

// The receiver made along with the sender ends with this constructor, so events reach only those
// who subscribe later.
PathWatcherWriter::PathWatcherWriter() : shared_(std::make_shared<detail::PathWatcherShared>()) {
  auto [tx, rx] = runtime::broadcast<PathWatcherEvent>(kPathWatcherBacklog);
  updates_ = std::move(tx);
}

PathWatcherState PathWatcherWriter::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

void PathWatcherWriter::register_path(WatchedPath info) {
  // Built before `info` is moved into the list below, while its id and transport can still be
  // read.
  PathWatcherEvent event{PathWatcherEvent::Kind::PathOpened, info.id, info.transport, std::nullopt};
  {
    std::lock_guard lock(shared_->mutex);
    auto& paths = shared_->state.paths;
    const auto it =
        std::find_if(paths.begin(), paths.end(), [&](const WatchedPath& p) { return p.id == info.id; });
    // A known id is replaced in place, which keeps ids unique in the list; the event goes out
    // either way.
    if (it != paths.end()) {
      *it = std::move(info);
    } else {
      paths.push_back(std::move(info));
    }
  }
  shared_->wake();
  (void)updates_.send(std::move(event));  // nobody listening: dropped
}

void PathWatcherWriter::select(const TransportAddr& selected) {
  std::optional<quic::PathId> chosen;
  {
    std::lock_guard lock(shared_->mutex);
    auto& state = shared_->state;
    const auto it = std::find_if(state.paths.begin(), state.paths.end(),
                                 [&](const WatchedPath& p) { return p.transport == selected; });
    if (it == state.paths.end()) {
      state.selected.reset();
      return;
    }
    // Selecting the same path again is silent: no wake-up and no event.
    if (state.selected == it->id) return;
    state.selected = it->id;
    // Copied out because the iterator must not be used once the lock is released.
    chosen = it->id;
  }
  shared_->wake();
  (void)updates_.send(PathWatcherEvent{PathWatcherEvent::Kind::PathSelected, *chosen, selected, std::nullopt});
}

// Returns whether the path was listed, so a second call for the same id returns false and sends no
// second event.
bool PathWatcherWriter::abandon(quic::PathId id, const TransportAddr& addr,
                                const std::optional<quic::PathStats>& stats) {
  bool listed = false;
  {
    std::lock_guard lock(shared_->mutex);
    auto& state = shared_->state;
    // Cleared together with the removal, so the selection does not outlive its path.
    if (state.selected == id) state.selected.reset();
    const auto it = std::find_if(state.paths.begin(), state.paths.end(),
                                 [&](const WatchedPath& p) { return p.id == id; });
    if (it != state.paths.end()) {
      state.paths.erase(it);
      listed = true;
    }
  }
  if (!listed) return false;
  shared_->wake();
  (void)updates_.send(PathWatcherEvent{PathWatcherEvent::Kind::PathClosed, id, addr, stats});
  return true;
}

// Marks the watcher closed and sends a PathClosed event for each listed path that has final
// statistics in `info`; a listed path without them gets no event. The paths stay in the list.
void PathWatcherWriter::connection_closed(const ConnectionCloseInfo& info) {
  {
    std::lock_guard lock(shared_->mutex);
    auto& state = shared_->state;
    // Whichever of this and close() comes first wins; the later call does nothing.
    if (state.closed) return;
    for (const auto& p : state.paths) {
      const auto it = std::find_if(info.begin(), info.end(), [&](const auto& i) { return i.first == p.id; });
      if (it == info.end()) continue;
      (void)updates_.send(PathWatcherEvent{PathWatcherEvent::Kind::PathClosed, p.id, p.transport, it->second});
    }
    state.closed = true;
  }
  shared_->wake();
}

// Ends the watcher without any PathClosed events, for when there are no final statistics to hand
// out.
void PathWatcherWriter::close() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->state.closed) return;
    shared_->state.closed = true;
  }
  shared_->wake();
}

}  // namespace pellok
