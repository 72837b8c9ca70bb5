/*
 * Runs the event loop of one remote and builds the factory that starts such loops. Each pass first
 * asks the sources for something already ready; only when none has anything does it collect their
 * waits and suspend on all of them at once. A wait does not act on what it receives: it leaves it
 * in a field, and the next scan serves it from there in the usual order. Messages go through
 * handle_message to RemotePaths or to a send task. When a source answers Stop, the loop ends and
 * stop_actor returns the messages not yet handled.
 */
#include "remote_state_actor.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <span>

#include "datagram_routes.hpp"
#include "remote_paths.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace pellok {

namespace {

using namespace remote_state;
using runtime::Instant;

// What the loop serves of one connection: its path events and punch requests, what a wait took
// from them and the loop has not served yet, and whether each feed has ended.
struct ConnectionFeeds {
  runtime::BroadcastReceiver<quic::PathEvent> events;
  runtime::BroadcastReceiver<std::uint64_t> punches;
  // Holds a closing notice too, because serve_path_event is what marks this feed as ended. For
  // punches the wait sets the ended flag itself, so a plain flag is enough there.
  std::optional<runtime::BroadcastRecv<quic::PathEvent>> taken_event;
  bool taken_punch = false;
  bool events_ended = false;
  bool punches_ended = false;
};

using CloseNotice = std::pair<std::uint64_t, ConnectionCloseInfo>;

// The pointer is taken by value so that the coroutine keeps the connection alive until it has
// closed. The id travels with the result because the join set does not tell which connection a
// finished wait belonged to.
runtime::Awaitable<CloseNotice> wait_closed(std::shared_ptr<RemoteConnection> c) {
  const auto id = c->id();
  auto info = co_await c->closed();
  co_return CloseNotice{id, std::move(info)};
}

// `watched`, or without a socket to follow an empty set that never changes (whose sender `own`
// keeps).
runtime::WatchReceiver<std::set<DirectAddr>> followed(runtime::WatchReceiver<std::set<DirectAddr>> watched,
                                                      runtime::WatchSender<std::set<DirectAddr>>& own) {
  if (watched.source()) return watched;
  auto [tx, rx] = runtime::watch<std::set<DirectAddr>>({});
  // The sender has to outlive this call: a watch that closes makes serve_local_addrs stop the
  // actor.
  own = std::move(tx);
  return std::move(rx);
}

class RemoteStateActor {
 public:
  // The initializers build on each other in member order: the clock comes from `ctx_`, and
  // `paths_` gets its own copy of the receiver that `followed` returned. Reading the receiver once
  // in the body marks the starting set as seen, so the loop does not serve it as a change.
  RemoteStateActor(RemoteStateContext ctx, RemoteActorStart start)
      : ctx_(std::move(ctx)),
        id_(start.id),
        initial_(std::move(start.initial)),
        inbox_(std::move(start.inbox)),
        token_(std::move(start.token)),
        clock_(ctx_.clock ? ctx_.clock : &runtime::current_clock()),
        local_direct_addrs_(followed(ctx_.local_direct_addrs, own_local_addrs_)),
        paths_(id_, ctx_.selector, ctx_.mapped_addrs, ctx_.address_lookup, local_direct_addrs_) {
    (void)local_direct_addrs_.get_and_update();
  }

  // The initial messages are handled before the loop starts, ahead of anything in the inbox and
  // even if the token is already cancelled. The first direct-path check is due at once, since
  // `next_check_` starts at the current time.
  runtime::Awaitable<RemoteActorExit> run() {
    for (auto& m : initial_) handle_message(std::move(m));
    initial_.clear();
    idle_deadline_ = now() + kIdleTimeout;
    next_check_ = now();
    for (;;) {
      if (!is_idle()) idle_deadline_ = now() + kIdleTimeout;
      auto served = serve_one();
      // A wait can end with nothing to serve, for example when a feed has closed, so the scan is
      // repeated until a source has handled something or wants to stop.
      while (served == Served::Nothing) {
        co_await wait_for_any();
        served = serve_one();
      }
      if (served == Served::Stop) break;
    }
    co_return stop_actor();
  }

 private:
  // Nothing lets the scan go on to the next source, Handled ends the scan and begins a new pass,
  // and Stop ends the actor.
  enum class Served { Nothing, Handled, Stop };

  // What the loop waits on: a wait for each source that may become ready, and the earliest
  // deadline of the timed ones.
  struct Waits {
    std::vector<runtime::Awaitable<void>> branches;
    Instant deadline = Instant::max();
    // Only the earliest instant survives: with deadlines at 12 s and 60 s the loop sleeps until 12
    // s. An empty value leaves the deadline as it is.
    void until(std::optional<Instant> at) {
      if (at) deadline = std::min(deadline, *at);
    }
  };

  // One source of the loop: serves what it has ready (Nothing when it has nothing), and names
  // what the loop waits on for it. What a wait takes is kept for the serving.
  struct Source {
    Served (RemoteStateActor::*serve)();
    void (RemoteStateActor::*wait)(Waits&);
  };

  // The sources in the order they are served: the first ready one wins.
  static std::span<const Source> sources() {
    // The order carries meaning. Cancellation beats queued messages, finished sends are joined
    // before the inbox can start new ones, a connection's ready path events are served before its
    // close removes the feeds, and the idle timer is asked only when nothing else was ready.
    static constexpr Source kSources[] = {
        {&RemoteStateActor::serve_shutdown, &RemoteStateActor::wait_shutdown},
        {&RemoteStateActor::serve_send, &RemoteStateActor::wait_send},
        {&RemoteStateActor::serve_inbox, &RemoteStateActor::wait_inbox},
        {&RemoteStateActor::serve_path_event, &RemoteStateActor::wait_path_events},
        {&RemoteStateActor::serve_punch_request, &RemoteStateActor::wait_punch_requests},
        {&RemoteStateActor::serve_closed, &RemoteStateActor::wait_closed_connection},
        {&RemoteStateActor::serve_local_addrs, &RemoteStateActor::wait_local_addrs},
        {&RemoteStateActor::serve_due, &RemoteStateActor::wait_due},
        {&RemoteStateActor::serve_lookup, &RemoteStateActor::wait_lookup},
        {&RemoteStateActor::serve_direct_path_check, &RemoteStateActor::wait_direct_path_check},
        {&RemoteStateActor::serve_idle, &RemoteStateActor::wait_idle},
    };
    return kSources;
  }

  // Serves at most one item and then returns, so the next scan starts again at the top and a
  // cancellation waits for no more than the item in hand.
  Served serve_one() {
    for (const auto& source : sources()) {
      if (const auto served = (this->*source.serve)(); served != Served::Nothing) return served;
    }
    return Served::Nothing;
  }

  // Waits until some source may be ready.
  runtime::Awaitable<void> wait_for_any() {
    Waits waits;
    for (const auto& source : sources()) (this->*source.wait)(waits);
    // One timer covers all the timed sources. Their serve functions compare the clock with their
    // own deadlines, so it need not say which one was due.
    waits.branches.push_back(runtime::sleep_until(waits.deadline, *clock_));
    co_await runtime::select_any(std::move(waits.branches));
  }

  [[nodiscard]] Instant now() const { return clock_->now(); }

  // A message that a wait has taken is no longer in the inbox, so it has to be counted separately
  // or the actor could seem idle with work in hand.
  [[nodiscard]] bool is_idle() const { return paths_.idle() && !taken_message_ && inbox_.empty(); }

  // --- the sources ------------------------------------------------------------------------

  Served serve_shutdown() { return token_.is_cancelled() ? Served::Stop : Served::Nothing; }
  void wait_shutdown(Waits& waits) { waits.branches.push_back(token_.cancelled()); }

  // Joining finished tasks is what makes room under kMaxSendTasks. When a wait has already joined
  // one, `send_done_` stands for it and no second task is joined here.
  Served serve_send() {
    if (!send_done_ && (send_tasks_.empty() || !send_tasks_.try_join_next())) return Served::Nothing;
    send_done_ = false;
    return Served::Handled;
  }
  void wait_send(Waits& waits) {
    if (send_tasks_.empty()) return;
    waits.branches.push_back(take_send());
  }
  runtime::Awaitable<void> take_send() {
    auto r = co_await send_tasks_.join_next();
    if (r) send_done_ = true;
  }

  // A message taken by a wait is older than those still queued, so it goes first and the inbox is
  // not read until it is handled. Stop is returned only when the inbox is closed and no message is
  // in hand.
  Served serve_inbox() {
    if (!taken_message_ && !inbox_closed_) {
      std::optional<RemoteStateMessage> m;
      const auto r = inbox_.try_recv(m);
      if (r == runtime::TryRecv::Received) taken_message_ = std::move(m);
      if (r == runtime::TryRecv::Closed) inbox_closed_ = true;
    }
    if (taken_message_) {
      auto m = std::move(*taken_message_);
      taken_message_.reset();
      handle_message(std::move(m));
      return Served::Handled;
    }
    return inbox_closed_ ? Served::Stop : Served::Nothing;
  }
  void wait_inbox(Waits& waits) {
    if (inbox_closed_) return;
    waits.branches.push_back(take_message());
  }
  runtime::Awaitable<void> take_message() {
    auto m = co_await inbox_.recv();
    if (m) {
      taken_message_ = std::move(m);
    } else {
      inbox_closed_ = true;
    }
  }

  // Connections are scanned in ascending id order and one event is served per call. The feed is
  // read only while `taken_event` is empty, so an event kept by a wait is not overwritten.
  Served serve_path_event() {
    for (auto& [conn_id, feeds] : feeds_) {
      if (!feeds.taken_event) feeds.taken_event = feeds.events.try_recv();
      if (!feeds.taken_event) continue;
      auto event = std::move(*feeds.taken_event);
      feeds.taken_event.reset();
      if (event.closed()) {
        // A feed that ended has nothing more to say; its connection's close comes separately.
        feeds.events_ended = true;
        continue;
      }
      paths_.path_event(conn_id, event, now());
      return Served::Handled;
    }
    return Served::Nothing;
  }
  void wait_path_events(Waits& waits) {
    for (auto& [conn_id, feeds] : feeds_) {
      // The wait refers to the map entry itself, so the entry must stay in place while the wait
      // runs. Entries are added and erased only while serving. An ended feed gets no further wait,
      // as it would be ready at once each time and keep the loop spinning.
      if (!feeds.events_ended) waits.branches.push_back(take_event(feeds));
    }
  }
  static runtime::Awaitable<void> take_event(ConnectionFeeds& feeds) {
    auto r = co_await feeds.events.recv();
    feeds.taken_event = std::move(r);
  }

  // Which connection asked does not matter to the punch, so the received value is dropped.
  // Whatever is not a closing notice counts as a request, a lag notice included.
  Served serve_punch_request() {
    for (auto& [conn_id, feeds] : feeds_) {
      if (!feeds.taken_punch) {
        if (auto r = feeds.punches.try_recv()) {
          if (r->closed()) {
            feeds.punches_ended = true;
            continue;
          }
          feeds.taken_punch = true;
        }
      }
      if (!feeds.taken_punch) continue;
      feeds.taken_punch = false;
      paths_.punch_requested(now());
      return Served::Handled;
    }
    return Served::Nothing;
  }
  void wait_punch_requests(Waits& waits) {
    for (auto& [conn_id, feeds] : feeds_) {
      if (!feeds.punches_ended) waits.branches.push_back(take_punch(feeds));
    }
  }
  static runtime::Awaitable<void> take_punch(ConnectionFeeds& feeds) {
    auto r = co_await feeds.punches.recv();
    if (r.closed()) {
      feeds.punches_ended = true;
    } else {
      feeds.taken_punch = true;
    }
  }

  // Only a completed wait carries an id and close details. The feeds go first, then `paths_` is
  // told, so no later scan reads events for a connection it has dropped.
  Served serve_closed() {
    if (!taken_close_ && !close_waits_.empty()) {
      if (auto r = close_waits_.try_join_next()) taken_close_ = std::move(r);
    }
    if (!taken_close_) return Served::Nothing;
    auto r = std::move(*taken_close_);
    taken_close_.reset();
    if (r.completed()) {
      feeds_.erase(r.value->first);
      paths_.connection_closed(r.value->first, r.value->second);
    }
    return Served::Handled;
  }
  void wait_closed_connection(Waits& waits) {
    if (close_waits_.empty()) return;
    waits.branches.push_back(take_close());
  }
  runtime::Awaitable<void> take_close() {
    auto r = co_await close_waits_.join_next();
    if (r) taken_close_ = std::move(r);
  }

  // The flag covers a change that the wait has already seen, has_changed one that arrived without
  // a wait. Changes are looked at before the closed state, so a last change is still passed on
  // before the actor stops.
  Served serve_local_addrs() {
    if (local_changed_ || local_direct_addrs_.has_changed()) {
      local_changed_ = false;
      (void)local_direct_addrs_.get_and_update();
      paths_.local_addrs_changed(now());
      return Served::Handled;
    }
    return local_gone_ || local_direct_addrs_.is_closed() ? Served::Stop : Served::Nothing;
  }
  void wait_local_addrs(Waits& waits) {
    if (local_gone_) return;
    waits.branches.push_back(take_local_change());
  }
  runtime::Awaitable<void> take_local_change() {
    const bool changed = co_await local_direct_addrs_.changed();
    if (changed) {
      local_changed_ = true;
    } else {
      local_gone_ = true;
    }
  }

  Served serve_due() { return paths_.serve_due(now()) ? Served::Handled : Served::Nothing; }
  // A running check of the selected path ends as soon as a connection it pinged hears on that
  // path: one wait for each such path's next packet.
  void wait_due(Waits& waits) {
    waits.until(paths_.next_deadline());
    // These branches store nothing. They only wake the loop, and serve_due then lets `paths_` find
    // out for itself whether the check was answered.
    for (const auto& a : paths_.awaited_answers())
      waits.branches.push_back(a.connection->received_beyond(a.path, a.received));
  }

  // Unlike the other feeds, the lookup is not polled here: its results arrive only through a wait,
  // and so only after a scan that found nothing ready.
  Served serve_lookup() {
    if (!taken_lookup_) return Served::Nothing;
    auto r = std::move(*taken_lookup_);
    taken_lookup_.reset();
    paths_.lookup_result(std::move(r), now());
    return Served::Handled;
  }
  void wait_lookup(Waits& waits) {
    // The pointer is fetched anew for each wait, because serving may have ended the lookup or
    // started another.
    if (auto* lookup = paths_.lookup()) waits.branches.push_back(take_lookup(*lookup));
  }
  runtime::Awaitable<void> take_lookup(AddressLookupMerge& lookup) {
    auto r = co_await lookup.next();
    taken_lookup_ = std::move(r);
  }

  Served serve_direct_path_check() {
    if (next_check_ > now()) return Served::Nothing;
    // Adding the interval keeps the checks on a steady beat, and missed ones are not made up. A
    // check due at 60 s and served at 61 s is next due at 120 s; served at 130 s, 120 s has
    // already passed, so the next is at 190 s.
    next_check_ += kCheckInterval;
    if (next_check_ <= now()) next_check_ = now() + kCheckInterval;
    paths_.direct_path_check(now());
    return Served::Handled;
  }
  void wait_direct_path_check(Waits& waits) { waits.until(next_check_); }

  // The deadline can pass while connections are open but quiet. It then moves on by kIdleTimeout,
  // from 160 s to 220 s for instance, and the actor continues.
  Served serve_idle() {
    if (idle_deadline_ > now()) return Served::Nothing;
    if (is_idle()) return Served::Stop;
    idle_deadline_ = now() + kIdleTimeout;
    return Served::Handled;
  }
  void wait_idle(Waits& waits) { waits.until(idle_deadline_); }

  // The inbox is closed before it is drained so that no message can slip in behind the count. The
  // message a wait had taken is put first, which keeps the order of arrival.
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

  void handle_message(RemoteStateMessage message) {
    // Handling runs to its end without suspending, so no other source sees a half-applied message.
    // Work that must wait, such as sending, is spawned instead.
    if (auto* d = std::get_if<SendDatagram>(&message)) {
      send_datagram(std::move(*d));
    } else if (auto* a = std::get_if<AddConnection>(&message)) {
      add_connection(std::move(a->registration));
    } else if (auto* r = std::get_if<ResolveRemote>(&message)) {
      paths_.resolve(r->addrs, std::move(r->reply), now());
    } else if (auto* i = std::get_if<RemoteInfo>(&message)) {
      (void)i->reply.send(paths_.info());
    } else if (auto* n = std::get_if<NetworkChange>(&message)) {
      paths_.network_change(n->is_major, now());
    }
  }

  void send_datagram(SendDatagram d) {
    // With 16 tasks in the set, the next datagram is dropped. Finished tasks count until
    // serve_send has joined them.
    if (send_tasks_.size() >= kMaxSendTasks) return;  // lost; QUIC's loss recovery deals with it
    // This endpoint's own addresses matter only while no path is selected.
    const auto& selected = paths_.selected();
    const auto own = selected ? std::set<DirectAddr>{} : local_direct_addrs_.get();
    auto destinations = routes_.route(d, selected, own, paths_.known(), now());
    if (destinations.empty()) return;
    // Copied beforehand because the call below also moves `d`, and the order in which arguments
    // are evaluated is not fixed.
    auto sender = d.sender;
    send_tasks_.spawn(ctx_.executor,
                      send_datagram_task(std::move(sender), std::move(d), std::move(destinations), *clock_));
  }

  void add_connection(std::shared_ptr<ConnectionRegistration> registration) {
    if (!registration || !registration->connection) return;
    auto conn = std::move(registration->connection);
    // The feeds and the close wait are set up before `paths_` gets the connection, so that events
    // from the paths it opens already have a receiver. An entry of the same id is replaced, as
    // `paths_` does with its connection.
    feeds_.insert_or_assign(
        conn->id(), ConnectionFeeds{conn->path_events(), conn->punch_requests(), {}, false, false, false});
    close_waits_.spawn(ctx_.executor, wait_closed(conn));
    (void)registration->reply.send(paths_.add_connection(std::move(conn), now()));
  }

  RemoteStateContext ctx_;
  EndpointId id_;
  std::vector<RemoteStateMessage> initial_;
  runtime::Receiver<RemoteStateMessage> inbox_;
  runtime::CancellationToken token_;
  runtime::Clock* clock_;

  // Must stay declared before `local_direct_addrs_`, whose initializer assigns to it. Declared
  // later, it would be constructed after that assignment, and the sender would be lost.
  runtime::WatchSender<std::set<DirectAddr>> own_local_addrs_;
  runtime::WatchReceiver<std::set<DirectAddr>> local_direct_addrs_;
  RemotePaths paths_;
  std::map<std::uint64_t, ConnectionFeeds> feeds_;  // beside each connection of paths_
  runtime::JoinSet<CloseNotice> close_waits_;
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
  // The outer optional tells whether a wait took a result; the inner one is empty when the lookup
  // has ended.
  std::optional<std::optional<AddressLookupMerge::Next>> taken_lookup_;
};

}  // namespace

runtime::Awaitable<RemoteActorExit> run_remote_state_actor(RemoteStateContext context,
                                                           RemoteActorStart start) {
  // The actor lives in this coroutine's frame and stays at one address, which its waits rely on
  // because they refer to its members.
  RemoteStateActor actor(std::move(context), std::move(start));
  auto exit = co_await actor.run();
  co_return exit;
}

RemoteActorBody remote_state_actor_body(RemoteStateContext context) {
  return [context = std::move(context)](RemoteActorStart start) {
    // The captured context is copied for each start, so one body can start many actors.
    return run_remote_state_actor(context, std::move(start));
  };
}

std::shared_ptr<const PathSelector> default_path_selector() {
  auto s = std::make_shared<BiasedRttPathSelector>();
  s->set_bias(TransportKind::relay(), TransportBias{TransportType::Backup, 0});
  return s;
}

std::shared_ptr<RemoteMapFactory> remote_state_map_factory(std::shared_ptr<const PathSelector> selector) {
  // Without a shared part, each call gives its actors default-constructed tables instead of the
  // socket's.
  return std::make_shared<ActorRemoteMapFactory>([selector = std::move(selector)](const RemoteMapInputs& in) {
    // The actors share the socket's mapped-address tables, not the socket's shared part, which
    // holds the map itself.
    return remote_state_actor_body(RemoteStateContext{in.executor, in.clock, selector,
                                                      in.shared ? in.shared->mapped_addrs : MappedAddrs(),
                                                      in.address_lookup, in.direct_addrs});
  });
}

}  // namespace pellok
