#include "pellok/remote_state_actor.hpp"

#include <algorithm>
#include <deque>
#include <map>

#include "pellok/address_lookup_merge.hpp"
#include "pellok/datagram_routes.hpp"
#include "pellok/hole_punching.hpp"
#include "pellok/path_opening.hpp"
#include "pellok/socket_addr_convert.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace pellok {

namespace {

using namespace remote_state;
using runtime::Instant;

// The address in the form peers publish: a relay path is its URL alone.
PublishedAddr published_form(const TransportAddr& a) {
  if (const auto* ip = a.ip()) return *ip;
  if (const auto* r = a.relay()) return r->url;
  return *a.custom();
}

// A check of the selected path: due when the connections that have it must have answered its
// pings; what each had received on it, and on each of its other paths, when they were sent.
struct SelectionCheck {
  Instant due;
  TransportAddr path;
  std::map<std::uint64_t, std::uint64_t> heard;
  std::map<std::uint64_t, std::map<quic::PathId, std::uint64_t>> elsewhere;
  // Asked for by a dial: a connection that heard nothing at all is silent as a whole.
  bool dialled = false;
};

// A connection a check found silent on the path that went quiet: what it had received on it
// then, and whether it heard nothing on its other paths either.
struct Silence {
  TransportAddr path;
  std::uint64_t received = 0;
  bool whole_connection = true;
};

struct ConnectionEntry {
  std::shared_ptr<RemoteConnection> connection;
  PathWatcherWriter watcher;
  std::map<quic::PathId, TransportAddr> paths;
  runtime::BroadcastReceiver<quic::PathEvent> events;
  runtime::BroadcastReceiver<std::uint64_t> punches;
  // What a wait took from the two feeds and the loop has not served yet.
  std::optional<runtime::BroadcastRecv<quic::PathEvent>> taken_event;
  bool taken_punch = false;

  [[nodiscard]] bool alive() const { return connection && connection->alive(); }
};

using CloseNotice = std::pair<std::uint64_t, ConnectionCloseInfo>;

runtime::Awaitable<CloseNotice> wait_closed(std::shared_ptr<RemoteConnection> c) {
  const auto id = c->id();
  auto info = co_await c->closed();
  co_return CloseNotice{id, std::move(info)};
}

class RemoteStateActor {
 public:
  RemoteStateActor(RemoteStateContext ctx, RemoteActorStart start)
      : ctx_(std::move(ctx)),
        id_(start.id),
        initial_(std::move(start.initial)),
        inbox_(std::move(start.inbox)),
        token_(std::move(start.token)),
        clock_(ctx_.clock ? ctx_.clock : &runtime::current_clock()),
        opening_(ctx_.mapped_addrs),
        local_direct_addrs_(ctx_.local_direct_addrs) {
    if (!local_direct_addrs_.source()) {
      // No socket to follow: an empty set that never changes.
      auto [tx, rx] = runtime::watch<std::set<DirectAddr>>({});
      own_local_addrs_ = std::move(tx);
      local_direct_addrs_ = std::move(rx);
    }
    (void)local_direct_addrs_.get_and_update();
  }

  runtime::Awaitable<RemoteActorExit> run() {
    for (auto& m : initial_) co_await handle_message(std::move(m));
    initial_.clear();
    idle_deadline_ = now() + kIdleTimeout;
    next_check_ = now();
    for (;;) {
      if (!is_idle()) idle_deadline_ = now() + kIdleTimeout;
      bool stop = false;
      for (;;) {
        const auto served = co_await serve_one();
        if (served == Served::Stop) stop = true;
        if (served != Served::Nothing) break;
        co_await wait_for_any();
      }
      if (stop) break;
    }
    co_return stop_actor();
  }

 private:
  enum class Served { Nothing, Handled, Stop };

  [[nodiscard]] Instant now() const { return clock_->now(); }

  [[nodiscard]] bool is_idle() const {
    return connections_.empty() && !taken_message_ && inbox_.empty() && path_states_.waiters() == 0;
  }

  // --- the loop ---------------------------------------------------------------------------

  // Serves the first ready source in the fixed order.
  runtime::Awaitable<Served> serve_one() {
    if (token_.is_cancelled()) co_return Served::Stop;

    if (send_done_ || (!send_tasks_.empty() && send_tasks_.try_join_next())) {
      send_done_ = false;
      co_return Served::Handled;
    }

    if (!taken_message_ && !inbox_closed_) {
      std::optional<RemoteStateMessage> m;
      const auto r = inbox_.try_recv(m);
      if (r == runtime::TryRecv::Received) taken_message_ = std::move(m);
      if (r == runtime::TryRecv::Closed) inbox_closed_ = true;
    }
    if (taken_message_) {
      auto m = std::move(*taken_message_);
      taken_message_.reset();
      co_await handle_message(std::move(m));
      co_return Served::Handled;
    }
    if (inbox_closed_) co_return Served::Stop;

    for (auto& [conn_id, entry] : connections_) {
      if (!entry.taken_event) entry.taken_event = entry.events.try_recv();
      if (!entry.taken_event) continue;
      auto event = std::move(*entry.taken_event);
      entry.taken_event.reset();
      const auto id = conn_id;
      if (event.closed()) {
        // A feed that ended has nothing more to say; its connection's close comes separately.
        closed_feeds_.insert(id);
        continue;
      }
      handle_path_event(id, event);
      co_return Served::Handled;
    }

    for (auto& [conn_id, entry] : connections_) {
      if (!entry.taken_punch) {
        if (auto r = entry.punches.try_recv()) {
          if (r->closed()) {
            closed_punches_.insert(conn_id);
            continue;
          }
          entry.taken_punch = true;
        }
      }
      if (!entry.taken_punch) continue;
      entry.taken_punch = false;
      do_holepunching();
      co_return Served::Handled;
    }

    if (!taken_close_ && !close_waits_.empty()) {
      if (auto r = close_waits_.try_join_next()) taken_close_ = std::move(r);
    }
    if (taken_close_) {
      auto r = std::move(*taken_close_);
      taken_close_.reset();
      if (r.completed()) connection_closed(r.value->first, r.value->second);
      co_return Served::Handled;
    }

    if (local_changed_ || local_direct_addrs_.has_changed()) {
      local_changed_ = false;
      (void)local_direct_addrs_.get_and_update();
      local_addrs_changed();
      co_return Served::Handled;
    }
    if (local_gone_ || local_direct_addrs_.is_closed()) co_return Served::Stop;

    if (auto retried = opening_.take_due(now()); !retried.empty()) {
      open_paths(retried);
      co_return Served::Handled;
    }
    if (punching_.take_due(now())) {
      do_holepunching();
      co_return Served::Handled;
    }
    if (selection_check_ &&
        (selection_check_->due <= now() || heard_on_selected())) {
      selected_path_answered();
      co_return Served::Handled;
    }

    if (taken_lookup_) {
      auto r = std::move(*taken_lookup_);
      taken_lookup_.reset();
      lookup_result(std::move(r));
      co_return Served::Handled;
    }

    if (next_check_ <= now()) {
      next_check_ += kCheckInterval;
      if (next_check_ <= now()) next_check_ = now() + kCheckInterval;
      direct_path_check();
      co_return Served::Handled;
    }

    if (idle_deadline_ <= now()) {
      if (is_idle()) co_return Served::Stop;
      idle_deadline_ = now() + kIdleTimeout;
      co_return Served::Handled;
    }
    co_return Served::Nothing;
  }

  // Waits until some source may be ready; what a wait takes is kept for serve_one.
  runtime::Awaitable<void> wait_for_any() {
    std::vector<runtime::Awaitable<void>> branches;
    branches.push_back(token_.cancelled());
    if (!send_tasks_.empty()) branches.push_back(wait_send());
    if (!inbox_closed_) branches.push_back(wait_inbox());
    for (auto& [conn_id, entry] : connections_) {
      if (!closed_feeds_.contains(conn_id)) branches.push_back(wait_event(conn_id));
      if (!closed_punches_.contains(conn_id)) branches.push_back(wait_punch(conn_id));
    }
    if (!close_waits_.empty()) branches.push_back(wait_close());
    if (!local_gone_) branches.push_back(wait_local());
    if (lookup_) branches.push_back(wait_lookup());
    Instant deadline = std::min(next_check_, idle_deadline_);
    if (const auto retry = opening_.next_deadline()) deadline = std::min(deadline, *retry);
    if (const auto punch = punching_.next_deadline()) deadline = std::min(deadline, *punch);
    if (selection_check_) {
      deadline = std::min(deadline, selection_check_->due);
      wait_selected_answer(branches);
    }
    branches.push_back(runtime::sleep_until(deadline, *clock_));
    co_await runtime::select_any(std::move(branches));
  }

  // A running check ends as soon as a connection it pinged hears on the selected path: one wait
  // for each such path's next packet.
  void wait_selected_answer(std::vector<runtime::Awaitable<void>>& branches) {
    const auto& check = *selection_check_;
    for (const auto& [conn_id, before] : check.heard) {
      const auto it = connections_.find(conn_id);
      if (it == connections_.end() || !it->second.alive()) continue;
      auto& entry = it->second;
      for (const auto& [path_id, addr] : entry.paths) {
        if (addr != check.path) continue;
        const auto stats = entry.connection->path_stats(path_id);
        branches.push_back(entry.connection->received_beyond(path_id, stats ? stats->received_packets : 0));
      }
    }
  }

  runtime::Awaitable<void> wait_send() {
    auto r = co_await send_tasks_.join_next();
    if (r) send_done_ = true;
  }
  runtime::Awaitable<void> wait_inbox() {
    auto m = co_await inbox_.recv();
    if (m) {
      taken_message_ = std::move(m);
    } else {
      inbox_closed_ = true;
    }
  }
  runtime::Awaitable<void> wait_event(std::uint64_t conn_id) {
    auto& entry = connections_.at(conn_id);
    auto r = co_await entry.events.recv();
    entry.taken_event = std::move(r);
  }
  runtime::Awaitable<void> wait_punch(std::uint64_t conn_id) {
    auto& entry = connections_.at(conn_id);
    auto r = co_await entry.punches.recv();
    if (r.closed()) {
      closed_punches_.insert(conn_id);
    } else {
      entry.taken_punch = true;
    }
  }
  runtime::Awaitable<void> wait_close() {
    auto r = co_await close_waits_.join_next();
    if (r) taken_close_ = std::move(r);
  }
  runtime::Awaitable<void> wait_local() {
    const bool changed = co_await local_direct_addrs_.changed();
    if (changed) {
      local_changed_ = true;
    } else {
      local_gone_ = true;
    }
  }
  runtime::Awaitable<void> wait_lookup() {
    auto r = co_await lookup_->next();
    taken_lookup_ = std::move(r);
  }

  RemoteActorExit stop_actor() {
    inbox_.close();
    std::vector<RemoteStateMessage> leftovers;
    if (taken_message_) leftovers.push_back(std::move(*taken_message_));
    for (std::size_t n = inbox_.size(); n > 0; --n) {
      std::optional<RemoteStateMessage> m;
      if (inbox_.try_recv(m) != runtime::TryRecv::Received) break;
      leftovers.push_back(std::move(*m));
    }
    return RemoteActorExit{id_, std::move(leftovers)};
  }

  // --- messages ---------------------------------------------------------------------------

  runtime::Awaitable<void> handle_message(RemoteStateMessage message) {
    if (auto* d = std::get_if<SendDatagram>(&message)) {
      send_datagram(std::move(*d));
    } else if (auto* a = std::get_if<AddConnection>(&message)) {
      add_connection(std::move(a->registration));
    } else if (auto* r = std::get_if<ResolveRemote>(&message)) {
      resolve(std::move(*r));
    } else if (auto* i = std::get_if<RemoteInfo>(&message)) {
      RemoteInfoReply reply{id_, {}};
      for (const auto& [addr, state] : path_states_.paths()) {
        reply.addrs.push_back(RemotePathInfo{addr, state.status.kind == PathStatus::Kind::Open});
      }
      (void)i->reply.send(std::move(reply));
    } else if (auto* n = std::get_if<NetworkChange>(&message)) {
      network_change(n->is_major);
    }
    co_return;
  }

  void send_datagram(SendDatagram d) {
    if (send_tasks_.size() >= kMaxSendTasks) return;  // lost; QUIC's loss recovery deals with it
    // This endpoint's own addresses matter only while no path is selected.
    const auto own = selected_path_ ? std::set<DirectAddr>{} : local_direct_addrs_.get();
    auto destinations = routes_.route(d, selected_path_, own, path_states_, now());
    if (destinations.empty()) return;
    auto sender = d.sender;
    send_tasks_.spawn(ctx_.executor,
                      send_datagram_task(std::move(sender), std::move(d), std::move(destinations), *clock_));
  }

  void add_connection(std::shared_ptr<ConnectionRegistration> registration) {
    if (!registration || !registration->connection) return;
    auto conn = std::move(registration->connection);
    const auto conn_id = conn->id();
    if (auto old = connections_.find(conn_id); old != connections_.end()) {
      old->second.watcher.close();
      connections_.erase(old);
    }
    closed_feeds_.erase(conn_id);
    closed_punches_.erase(conn_id);
    ConnectionEntry entry{conn, PathWatcherWriter(), {}, conn->path_events(), conn->punch_requests(), {}, false};
    close_waits_.spawn(ctx_.executor, wait_closed(conn));
    sync_local_addrs(*conn, local_addr_set());
    auto [it, inserted] = connections_.emplace(conn_id, std::move(entry));
    auto& e = it->second;
    if (conn->path(0)) (void)register_path(e, 0);
    open_relay_backups(e);
    do_holepunching();
    select_path();
    (void)registration->reply.send(std::make_shared<PathWatcher>(connections_.at(conn_id).watcher.watcher()));
  }

  void resolve(ResolveRemote r) {
    std::vector<TransportAddr> addrs;
    for (const auto& a : r.addrs) addrs.push_back(transport_addr(a));
    path_states_.add_addrs(addrs, AddrSource{AddrSource::Kind::App, {}}, now());
    for (auto& [conn_id, entry] : connections_) {
      if (entry.alive()) open_relay_backups(entry);
    }
    if (r.reply) {
      if (!path_states_.paths().empty()) {
        (void)r.reply->send(ResolveResult{});
      } else {
        path_states_.queue_waiter(std::move(*r.reply));
      }
    }
    if (!selected_path_) {
      start_lookup();
    } else {
      (void)check_selected_path(true);
    }
  }

  void start_lookup() {
    if (lookup_) return;
    auto services =
        ctx_.address_lookup ? ctx_.address_lookup->services() : std::vector<std::shared_ptr<AddressLookup>>{};
    lookup_.emplace(AddressLookupMerge::start(services, id_));
  }

  // --- a check of the selected path -----------------------------------------------------
  //
  // A connection only learns that its remote is gone when its idle timeout passes. Until then
  // its path stays selected and a new dial's packets all go there: a remote that restarted on
  // new addresses is not reached. So a dial pings the selected path on every connection that
  // has it; when none of them has heard anything on it by kSelectedPathAnswerWait,
  // those connections count as silent (out of selection and hole punching until they hear
  // from the remote again), the selection is dropped so that datagrams go to every known
  // address, and the remote's addresses are looked up again.
  //
  // The same check runs before selection closes a surplus direct path while keeping its
  // selection: the path kept may be the one that died (the remote's address was replaced, and
  // the new path goes to its new address), and the last live path would go as surplus. Each
  // check also pings the connections' other direct paths. As soon as the selected path answers
  // the surplus paths are closed. When it does not, but a connection heard on another direct path
  // meanwhile, only the quiet path is passed over on that connection (its remote is alive
  // elsewhere) and selection moves off it. While checks hear nothing anywhere the surplus paths
  // stay, and the connection's own per-path idle timeout may take the quiet path meanwhile.
  // (A dial's check that hears nothing still counts such a connection silent as a whole.)

  // What the connection has received on its paths to `addr`. (Only those count: what its other
  // paths receive may come from elsewhere; through a relay, say, from whoever holds the remote's
  // key now.)
  [[nodiscard]] static std::uint64_t received_on(const ConnectionEntry& entry, const TransportAddr& addr) {
    std::uint64_t n = 0;
    for (const auto& [path_id, path_addr] : entry.paths) {
      if (path_addr != addr) continue;
      if (const auto stats = entry.connection->path_stats(path_id)) n += stats->received_packets;
    }
    return n;
  }

  // What each of the connection's other direct paths has received.
  [[nodiscard]] static std::map<quic::PathId, std::uint64_t> received_elsewhere(const ConnectionEntry& entry,
                                                                                const TransportAddr& addr) {
    std::map<quic::PathId, std::uint64_t> out;
    for (const auto& [path_id, path_addr] : entry.paths) {
      if (path_addr == addr || !path_addr.ip()) continue;
      if (const auto stats = entry.connection->path_stats(path_id))
        out.emplace(path_id, stats->received_packets);
    }
    return out;
  }

  // Whether the silence recorded for the connection still holds: it has heard nothing on the
  // path that went quiet since (the record goes once it has, or once that path is gone from a
  // connection that is not silent as a whole).
  bool silence_holds(std::uint64_t conn_id, const ConnectionEntry& entry) {
    const auto it = silent_.find(conn_id);
    if (it == silent_.end()) return false;
    const auto& s = it->second;
    const bool path_gone =
        !s.whole_connection && std::none_of(entry.paths.begin(), entry.paths.end(),
                                            [&](const auto& kv) { return kv.second == s.path; });
    if (entry.alive() && !path_gone && received_on(entry, s.path) == s.received) return true;
    silent_.erase(it);
    return false;
  }

  // Whether the connection as a whole is passed over (it heard nothing at all during a check).
  bool is_silent(std::uint64_t conn_id, const ConnectionEntry& entry) {
    return silence_holds(conn_id, entry) && silent_.at(conn_id).whole_connection;
  }

  // Whether the connection's path to `addr` went quiet while the connection heard elsewhere.
  bool is_quiet(std::uint64_t conn_id, const ConnectionEntry& entry, const TransportAddr& addr) {
    return silence_holds(conn_id, entry) && silent_.at(conn_id).path == addr;
  }

  // Whether a check of the selected path runs (none starts when no connection has that path).
  bool check_selected_path(bool dialled) {
    // One check at a time. A dial's check starts from what was received when the dial came: a
    // check that began earlier could count what arrived before the remote went.
    if (selection_check_ && selection_check_->path == *selected_path_ &&
        (selection_check_->dialled || !dialled)) {
      return true;
    }
    selection_check_.reset();  // one of a path no longer selected has nothing to tell either
    SelectionCheck check{
        now() + kSelectedPathAnswerWait, *selected_path_, {}, {}, dialled};
    for (auto& [conn_id, entry] : connections_) {
      if (!entry.alive() || is_silent(conn_id, entry)) continue;
      bool holds = false;
      for (const auto& [path_id, addr] : entry.paths) {
        if (addr != *selected_path_ || !entry.connection->path(path_id)) continue;
        entry.connection->ping_path(path_id);
        holds = true;
      }
      if (!holds) continue;
      for (const auto& [path_id, addr] : entry.paths) {
        if (addr.ip() && addr != *selected_path_ && entry.connection->path(path_id))
          entry.connection->ping_path(path_id);
      }
      check.heard.emplace(conn_id, received_on(entry, *selected_path_));
      check.elsewhere.emplace(conn_id, received_elsewhere(entry, *selected_path_));
    }
    if (check.heard.empty()) return false;
    selection_check_ = std::move(check);
    return true;
  }

  // Whether a connection of the running check has heard on the selected path since it began
  // (looked at after every wake; the wait wakes on each packet those paths receive).
  bool heard_on_selected() {
    const auto& check = *selection_check_;
    return std::any_of(check.heard.begin(), check.heard.end(), [&](const auto& kv) {
      const auto it = connections_.find(kv.first);
      return it != connections_.end() && it->second.alive() &&
             received_on(it->second, check.path) != kv.second;
    });
  }

  void selected_path_answered() {
    auto check = std::move(*selection_check_);
    selection_check_.reset();
    if (selected_path_ != check.path) return;  // the selection moved meanwhile
    std::map<std::uint64_t, Silence> silent;
    bool alive = false;
    for (const auto& [conn_id, before] : check.heard) {
      const auto it = connections_.find(conn_id);
      if (it == connections_.end() || !it->second.alive()) continue;
      alive = true;
      const auto now_received = received_on(it->second, check.path);
      if (now_received != before) {
        // The remote answered: the selection holds, and the surplus paths it kept can go.
        if (surplus_held_) select_path(true);
        return;
      }
      const auto& then = check.elsewhere[conn_id];
      bool heard_elsewhere = false;
      for (const auto& [path_id, received] : received_elsewhere(it->second, check.path)) {
        const auto was = then.find(path_id);
        if (received > (was == then.end() ? 0 : was->second)) heard_elsewhere = true;
      }
      if (heard_elsewhere || check.dialled)
        silent.emplace(conn_id, Silence{check.path, now_received, !heard_elsewhere});
    }
    if (silent.empty()) {
      // Nothing was learnt. Connections that heard nothing at all may only be slow to answer
      // (their pings wait behind what they resend): the surplus paths stay until a check hears.
      // When every connection checked has closed they go, as they would have.
      if (surplus_held_ && !(alive && check_selected_path(false))) select_path(true);
      return;
    }
    const bool whole =
        std::any_of(silent.begin(), silent.end(), [](const auto& kv) { return kv.second.whole_connection; });
    for (auto& [conn_id, s] : silent) silent_.insert_or_assign(conn_id, std::move(s));
    selected_path_.reset();
    for (auto& [conn_id, entry] : connections_) {
      if (!entry.alive()) continue;
      for (const auto& [path_id, addr] : entry.paths) {
        if (entry.connection->path(path_id)) set_path_status(*entry.connection, path_id, addr);
      }
    }
    if (whole) start_lookup();
    do_holepunching();
    select_path();
  }

  [[nodiscard]] TransportAddr transport_addr(const PublishedAddr& a) const {
    if (const auto* url = a.relay()) return TransportAddr(*url, id_);
    if (const auto* ip = a.ip()) return TransportAddr(*ip);
    return TransportAddr(*a.custom());
  }

  void network_change(bool is_major) {
    for (auto& [conn_id, entry] : connections_) {
      if (!entry.alive()) continue;
      for (const auto& [path_id, addr] : entry.paths) {
        if (entry.connection->path(path_id)) entry.connection->ping_path(path_id);
      }
    }
    if (is_major) do_holepunching();
  }

  [[nodiscard]] std::set<SocketAddr> local_addr_set() const {
    std::set<SocketAddr> out;
    for (const auto& d : local_direct_addrs_.get()) out.insert(d.addr);
    return out;
  }

  static void sync_local_addrs(RemoteConnection& conn, const std::set<SocketAddr>& wanted) {
    if (!conn.nat_traversal_enabled()) return;
    std::set<SocketAddr> held;
    for (const auto& a : conn.nat_candidates()) held.insert(canonical(to_socket_addr(a)));
    for (const auto& a : wanted) {
      if (held.contains(canonical(a))) continue;
      (void)conn.add_nat_candidate(to_quic_address(a));  // over the limit: skipped
    }
    std::set<SocketAddr> wanted_canonical;
    for (const auto& a : wanted) wanted_canonical.insert(canonical(a));
    for (const auto& a : held) {
      if (!wanted_canonical.contains(a)) conn.remove_nat_candidate(to_quic_address(a));
    }
  }

  // --- paths ------------------------------------------------------------------------------

  std::optional<TransportAddr> register_path(ConnectionEntry& entry, quic::PathId path_id) {
    auto& conn = *entry.connection;
    const auto info = conn.path(path_id);
    if (!info) return std::nullopt;
    auto addr = ctx_.mapped_addrs.to_transport_addr(info->remote);
    if (!addr) return std::nullopt;
    entry.paths.insert_or_assign(path_id, *addr);
    if (conn.path(path_id)) {
      entry.watcher.register_path(WatchedPath{path_id, published_form(*addr), *addr, entry.connection});
    }
    if (addr->kind() == TransportAddr::Kind::Relay) conn.set_path_idle_timeout(path_id, kRelayPathIdleTimeout);
    set_path_status(conn, path_id, *addr);
    path_states_.path_opened(*addr, now());
    return addr;
  }

  // A dialled connection keeps a path to each relay of the remote beside its direct paths, as a
  // backup, so that it goes on there when they die; a connection whose first path is the relay's
  // already has it. A dial by endpoint id counts as direct: its first path goes wherever the
  // selection points, and that may be a direct address.
  void open_relay_backups(ConnectionEntry& entry) {
    if (entry.connection->side() != quic::Side::Client) return;
    for (const auto& [addr, state] : path_states_.paths()) {
      if (addr.kind() == TransportAddr::Kind::Relay) open_path(entry, addr);
    }
  }

  // Whether an abandoned path went because its remote stopped answering there or its local
  // address went away, not because either side closed it.
  [[nodiscard]] static bool died(const quic::PathEvent& event) {
    return event.reason && (event.reason->kind == quic::PathAbandonReason::Kind::IdleTimeout ||
                            event.reason->kind == quic::PathAbandonReason::Kind::Unusable);
  }

  // A dialled connection whose direct path died goes on through the remote's relays: their
  // backup paths are opened again where one went meanwhile, and when no relay of the remote is
  // known the remote is looked up again, as a host names its home relay in its record only
  // once it is connected there, which may be after the dial found it.
  void fall_back_to_relays(ConnectionEntry& entry) {
    if (entry.connection->side() != quic::Side::Client) return;
    const auto& known = path_states_.paths();
    const bool relay_known = std::any_of(known.begin(), known.end(), [](const auto& kv) {
      return kv.first.kind() == TransportAddr::Kind::Relay;
    });
    if (relay_known) {
      open_relay_backups(entry);
    } else {
      start_lookup();
    }
  }

  void set_path_status(RemoteConnection& conn, quic::PathId path_id, const TransportAddr& addr) const {
    const bool chosen = selected_path_ && *selected_path_ == addr;
    conn.set_path_status(path_id, chosen ? quic::PathStatus::Available : quic::PathStatus::Backup);
  }

  void open_path(ConnectionEntry& entry, const TransportAddr& target) {
    const auto status = selected_path_ && *selected_path_ == target ? quic::PathStatus::Available
                                                                     : quic::PathStatus::Backup;
    opening_.open(*entry.connection, entry.paths, target, status, now());
  }

  // `selection_answered`: a check of the selected path just heard it answer.
  void select_path(bool selection_answered = false) {
    std::vector<PathCandidate> candidates;
    for (const auto& [conn_id, entry] : connections_) {
      if (!entry.alive() || is_silent(conn_id, entry)) continue;
      for (const auto& [path_id, addr] : entry.paths) {
        if (!entry.connection->path(path_id) || is_quiet(conn_id, entry, addr)) continue;
        const auto stats = entry.connection->path_stats(path_id);
        candidates.push_back(PathCandidate{addr, stats ? std::optional(stats->rtt) : std::nullopt});
      }
    }
    const auto before = selected_path_;
    if (ctx_.selector) {
      if (auto best = ctx_.selector->select(candidates, selected_path_)) selected_path_ = std::move(best);
    }
    if (!selected_path_) return;
    const auto selected = *selected_path_;
    // A selection that was kept, not just made, closes surplus paths only once it answered.
    const bool hold_surplus = before == selected_path_ && !selection_answered;
    bool held = false;
    for (auto& [conn_id, entry] : connections_) {
      if (!entry.alive() || is_silent(conn_id, entry)) continue;
      auto& conn = *entry.connection;
      open_path(entry, selected);
      std::size_t direct = 0;
      for (const auto& [path_id, addr] : entry.paths) {
        if (addr.ip()) ++direct;
      }
      const bool client = conn.side() == quic::Side::Client;
      for (const auto& [path_id, addr] : entry.paths) {
        if (!conn.path(path_id)) continue;
        if (client && addr.ip() && addr != selected && direct > 1) {
          if (!hold_surplus) {
            (void)conn.close_path(path_id, kSurplusPathCode);
            continue;
          }
          held = true;
        }
        set_path_status(conn, path_id, addr);
      }
      // The dialled connection's first path (to the endpoint-id address) is never registered:
      // as a backup it does not pull traffic away from the selected path.
      for (const auto& p : conn.paths()) {
        if (!entry.paths.contains(p.id)) conn.set_path_status(p.id, quic::PathStatus::Backup);
      }
      entry.watcher.select(selected);
    }
    surplus_held_ = held;
    // With nothing to check the surplus paths close as they would have.
    if (held && !check_selected_path(false)) select_path(true);
  }

  // --- hole punching ----------------------------------------------------------------------

  void do_holepunching() {
    ConnectionEntry* chosen = nullptr;
    for (auto& [conn_id, entry] : connections_) {  // in id order: the first is the lowest
      if (!entry.alive() || entry.connection->side() != quic::Side::Client || is_silent(conn_id, entry)) continue;
      chosen = &entry;
      break;
    }
    if (chosen != nullptr) punching_.punch(*chosen->connection, local_addr_set(), now());
  }

  // --- events -----------------------------------------------------------------------------

  void handle_path_event(std::uint64_t conn_id, const runtime::BroadcastRecv<quic::PathEvent>& r) {
    if (!r.has_value()) return;  // a lag notice: the next check brings the state back in line
    const auto it = connections_.find(conn_id);
    if (it == connections_.end() || !it->second.alive()) return;
    auto& entry = it->second;
    const auto& event = *r.value;
    switch (event.kind) {
      case quic::PathEvent::Kind::Established:
        if (!entry.connection->path(event.id)) return;
        (void)register_path(entry, event.id);
        select_path();
        break;
      case quic::PathEvent::Kind::Abandoned: {
        const auto p = entry.paths.find(event.id);
        if (p == entry.paths.end()) return;
        const TransportAddr addr = p->second;
        entry.paths.erase(p);
        (void)entry.watcher.abandon(event.id, addr, entry.connection->path_stats(event.id));
        const bool still_used =
            std::any_of(entry.paths.begin(), entry.paths.end(), [&](const auto& kv) { return kv.second == addr; });
        if (!still_used) path_states_.mark_inactive(addr, now());
        if (addr.ip() && died(event)) fall_back_to_relays(entry);
        select_path();
        break;
      }
      default:
        break;
    }
  }

  void connection_closed(std::uint64_t conn_id, const ConnectionCloseInfo& info) {
    if (auto it = connections_.find(conn_id); it != connections_.end()) {
      it->second.watcher.connection_closed(info);
      connections_.erase(it);
    }
    closed_feeds_.erase(conn_id);
    closed_punches_.erase(conn_id);
    silent_.erase(conn_id);
    if (connections_.empty()) selected_path_.reset();
  }

  void local_addrs_changed() {
    const auto set = local_addr_set();
    for (auto& [conn_id, entry] : connections_) {
      if (entry.alive()) sync_local_addrs(*entry.connection, set);
    }
    do_holepunching();
  }

  void open_paths(const std::deque<TransportAddr>& targets) {
    for (const auto& addr : targets) {
      for (auto& [conn_id, entry] : connections_) {
        if (entry.alive()) open_path(entry, addr);
      }
    }
  }

  void lookup_result(std::optional<AddressLookupMerge::Next> r) {
    if (!r) {
      path_states_.notify_pending(ResolveResult(AddressLookupError::no_results({})));
      lookup_.reset();
      return;
    }
    if (auto* e = std::get_if<AddressLookupError>(&*r)) {
      path_states_.notify_pending(ResolveResult(std::move(*e)));
      lookup_.reset();
      return;
    }
    const auto& item = std::get<AddressLookupItem>(*r);
    if (item.endpoint_info.endpoint_id != id_) return;
    std::vector<TransportAddr> addrs;
    for (const auto& a : item.endpoint_info.data.addrs) {
      auto t = transport_addr(a);
      if (std::find(addrs.begin(), addrs.end(), t) == addrs.end()) addrs.push_back(std::move(t));
    }
    path_states_.add_addrs(addrs, AddrSource{AddrSource::Kind::AddressLookup, item.provenance}, now());
    for (auto& [conn_id, entry] : connections_) {
      if (entry.alive()) open_relay_backups(entry);
    }
  }

  void direct_path_check() {
    if (connections_.empty()) return;
    bool all_direct = true;
    for (const auto& [conn_id, entry] : connections_) {
      if (!entry.alive()) {
        all_direct = false;
        continue;
      }
      std::optional<std::chrono::nanoseconds> best;
      for (const auto& [path_id, addr] : entry.paths) {
        if (!addr.ip()) continue;
        const auto stats = entry.connection->path_stats(path_id);
        if (!stats) continue;
        if (!best || stats->rtt < *best) best = stats->rtt;
      }
      if (!best || *best > kGoodDirectRtt) all_direct = false;
    }
    if (!all_direct) do_holepunching();
  }

  RemoteStateContext ctx_;
  EndpointId id_;
  std::vector<RemoteStateMessage> initial_;
  runtime::Receiver<RemoteStateMessage> inbox_;
  runtime::CancellationToken token_;
  runtime::Clock* clock_;

  std::map<std::uint64_t, ConnectionEntry> connections_;
  runtime::JoinSet<CloseNotice> close_waits_;
  PathStateMap path_states_;
  PathOpening opening_;
  HolePunching punching_;
  std::optional<TransportAddr> selected_path_;
  std::optional<SelectionCheck> selection_check_;
  // Connections found silent by a check.
  std::map<std::uint64_t, Silence> silent_;
  // Selection kept a surplus direct path open until a check of the selected path answers.
  bool surplus_held_ = false;
  runtime::WatchSender<std::set<DirectAddr>> own_local_addrs_;
  runtime::WatchReceiver<std::set<DirectAddr>> local_direct_addrs_;
  std::optional<AddressLookupMerge> lookup_;
  runtime::JoinSet<void> send_tasks_;
  DatagramRoutes routes_;
  Instant idle_deadline_{};
  Instant next_check_{};

  // Taken by a wait, not yet served.
  std::optional<RemoteStateMessage> taken_message_;
  bool inbox_closed_ = false;
  bool send_done_ = false;
  std::optional<runtime::JoinResult<CloseNotice>> taken_close_;
  bool local_changed_ = false;
  bool local_gone_ = false;
  std::optional<std::optional<AddressLookupMerge::Next>> taken_lookup_;
  std::set<std::uint64_t> closed_feeds_;
  std::set<std::uint64_t> closed_punches_;
};

}  // namespace

runtime::Awaitable<RemoteActorExit> run_remote_state_actor(RemoteStateContext context, RemoteActorStart start) {
  RemoteStateActor actor(std::move(context), std::move(start));
  auto exit = co_await actor.run();
  co_return exit;
}

RemoteActorBody remote_state_actor_body(RemoteStateContext context) {
  return [context = std::move(context)](RemoteActorStart start) {
    return run_remote_state_actor(context, std::move(start));
  };
}

std::shared_ptr<const PathSelector> default_path_selector() {
  auto s = std::make_shared<BiasedRttPathSelector>();
  s->set_bias(TransportKind::relay(), TransportBias{TransportType::Backup, 0});
  return s;
}

std::shared_ptr<RemoteMapFactory> remote_state_map_factory(std::shared_ptr<const PathSelector> selector) {
  return std::make_shared<ActorRemoteMapFactory>([selector = std::move(selector)](const RemoteMapInputs& in) {
    // The actors share the socket's mapped-address tables, not the socket's shared part, which
    // holds the map itself.
    return remote_state_actor_body(RemoteStateContext{in.executor, in.clock, selector,
                                                      in.shared ? in.shared->mapped_addrs : MappedAddrs(),
                                                      in.address_lookup, in.direct_addrs});
  });
}

}  // namespace pellok
