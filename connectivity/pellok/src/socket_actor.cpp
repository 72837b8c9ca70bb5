/*
 * Runs an event loop that waits on several sources at once and then handles what arrived, one
 * event after another. start_socket_actor joins the inbox, the trigger channel and the updater in
 * a SocketActor and spawns its run(). Each round, wait() branches leave their payload in members
 * and set a flag in events_, which handle() then acts on. Report runs go through
 * DirectAddrUpdater, whose single permit travels with the run; a trigger brings control back to
 * the actor so that a reason kept meanwhile can start.
 */
#include "socket_actor.hpp"

#include <array>
#include <random>

#include "runtime/select.hpp"

namespace pellok {

DirectAddrUpdater::DirectAddrUpdater(std::shared_ptr<Socket> socket, std::shared_ptr<NetReportRunner> runner,
                                     runtime::Sender<std::monostate> trigger, runtime::CancellationToken token)
    : socket_(std::move(socket)), runner_(std::move(runner)), trigger_(std::move(trigger)), token_(std::move(token)) {}

bool DirectAddrUpdater::schedule(UpdateReason reason) {
  if (socket_->relay_map().is_empty() || !runner_) {
    socket_->store_direct_addrs(nullptr);
    return true;
  }
  // Taking the permit never waits, so the actor stays free during a run. If LinkChangeMajor and
  // then RelayMapChange come while a periodic run holds the permit, only RelayMapChange is left
  // pending.
  if (auto permit = permit_.try_acquire()) {
    start(reason, std::move(*permit));
  } else {
    pending_ = reason;
  }
  return false;
}

void DirectAddrUpdater::on_trigger() {
  auto permit = permit_.try_acquire();
  if (!permit) return;  // a run is going on; its end triggers again
  if (!pending_) return;
  const auto reason = *pending_;
  // Cleared before the start, so one kept reason gives one run however many triggers follow.
  pending_.reset();
  start(reason, std::move(*permit));
}

void DirectAddrUpdater::start(UpdateReason reason, runtime::SemaphorePermit permit) {
  const auto state = socket_->netmon() ? socket_->netmon()->current() : InterfaceState{};
  runner_->start(NetReportRun{reason, state.have_v4(), state.have_v6(), std::move(permit), socket_->net_report(),
                              trigger_, token_});
}

namespace {

// The values index ended_ and events_ and set the rotation, so SourceCount must stay last. A new
// source needs its own case in wait(): the default there completes at once and sets the flag,
// which would make the loop spin.
enum Source : std::size_t {
  Cancelled,
  Inbox,
  Tick,
  LocalAddrs,
  NetReport,
  Trigger,
  Portmap,
  Netmon,
  RemoteStopped,
  Deferred,
  SourceCount,
};

class SocketActor {
 public:
  // Members are initialised in declaration order, so draw_ and clock_ must stay declared before
  // interval_, whose make_interval() uses both. The same holds for socket_, which the clock and
  // the watches come from.
  explicit SocketActor(SocketActorInputs in)
      : socket_(std::move(in.socket)),
        inbox_(std::move(in.inbox)),
        updater_(std::move(in.updater)),
        triggers_(std::move(in.triggers)),
        draw_(std::move(in.draw)),
        token_(std::move(in.token)),
        clock_(&socket_->clock()),
        interval_(make_interval(false)),
        local_addrs_(socket_->local_addrs_watch()),
        reports_(socket_->net_report().subscribe()) {
    (void)local_addrs_.get_and_update();
    (void)reports_.get_and_update();
    if (const auto& nm = socket_->netmon()) {
      netmon_ = nm->subscribe();
      // The first change is compared with the state at construction, not with a default one.
      last_state_ = netmon_->get_and_update();
    }
    ended_[Portmap] = true;  // nothing maps ports here
    // Marking an absent source as ended is what lets wait() and handle() dereference netmon_ and
    // the remote map without a check.
    ended_[Netmon] = !netmon_.has_value();
    ended_[RemoteStopped] = socket_->remote_map() == nullptr;
  }

  runtime::Awaitable<void> run() {
    socket_->publish_own_addrs();
    for (;;) {
      if (token_.is_cancelled()) co_return;
      // A flag left from the last round would have its event handled a second time.
      events_ = {};
      // A draw of 27 gives start 7, so the round goes Netmon, RemoteStopped, Deferred, then
      // Cancelled and on to Portmap, leaving out the ended ones. Events are handled in this order
      // too.
      const std::size_t start = static_cast<std::size_t>(draw_() % SourceCount);
      std::vector<runtime::Awaitable<void>> branches;
      std::vector<std::size_t> order;
      for (std::size_t i = 0; i < SourceCount; ++i) {
        const std::size_t k = (start + i) % SourceCount;
        if (ended_[k]) continue;
        // wait() dereferences the deadline, so this branch exists only while one is set; a
        // deadline set by a handler is picked up in the next round.
        if (k == Deferred && !deferral_.deadline()) continue;
        order.push_back(k);
        branches.push_back(wait(k));
      }
      co_await runtime::select_any(std::move(branches));
      // A branch that ended beside the winner has taken its event too: handle every one.
      for (const std::size_t k : order) {
        if (!events_[k]) continue;
        // Events earlier in the rotation have been handled by now; those after it are dropped.
        if (k == Cancelled) co_return;
        // While a handler is suspended no source is looked at, so a slow one holds up the whole
        // loop.
        co_await handle(k);
      }
    }
  }

 private:
  // Draws a new period on each call. With initial_delay the start is one period away: at 100 s
  // with a period of 25 s, it is 125 s.
  runtime::Interval make_interval(bool initial_delay) {
    const auto period = probe_period(draw_);
    if (initial_delay) return runtime::Interval(clock_->now() + period, period, runtime::MissedTick::Burst, *clock_);
    return runtime::Interval(period, runtime::MissedTick::Burst, *clock_);
  }

  runtime::Awaitable<void> wait(std::size_t k) {
    switch (k) {
      case Cancelled:
        co_await token_.cancelled();
        break;
      case Inbox: {
        auto m = co_await inbox_.recv();
        if (m) {
          message_ = std::move(*m);
        } else {
          // A closed inbox ends this source only; the actor goes on with the others until its
          // token is cancelled.
          ended_[Inbox] = true;
        }
        break;
      }
      case Tick:
        (void)co_await interval_.tick();
        break;
      case LocalAddrs:
        if (!co_await local_addrs_.changed()) ended_[LocalAddrs] = true;
        break;
      case NetReport:
        if (!co_await reports_.changed()) ended_[NetReport] = true;
        break;
      case Trigger:
        if (!co_await triggers_.recv()) ended_[Trigger] = true;
        break;
      case Netmon:
        if (!co_await netmon_->changed()) ended_[Netmon] = true;
        break;
      case RemoteStopped:
        stopped_ = co_await socket_->remote_map()->next_stopped_actor();
        break;
      case Deferred:
        co_await runtime::sleep_until(*deferral_.deadline(), *clock_);
        break;
      default:
        break;
    }
    // A source that ended in this wait brings no event, so handle() is not called for it. Nothing
    // suspends between storing a payload and setting its flag, so the two agree.
    events_[k] = !ended_[k];
  }

  // True means the addresses were stored without a run, so no report will come to restart the
  // timer and it is done here. Otherwise on_report() does it.
  void schedule(UpdateReason reason) {
    if (updater_->schedule(reason)) interval_ = make_interval(true);
  }

  runtime::Awaitable<void> handle(std::size_t k) {
    switch (k) {
      case Inbox:
        co_await handle_message();
        break;
      case Tick:
        schedule(UpdateReason::Periodic);
        break;
      case LocalAddrs:
        if (!local_addrs_.get().empty()) socket_->publish_own_addrs();
        break;
      case NetReport:
        on_report();
        break;
      case Trigger:
        updater_->on_trigger();
        break;
      case Netmon:
        on_network_change();
        break;
      case RemoteStopped:
        if (stopped_) socket_->remote_map()->actor_stopped(*stopped_);
        stopped_.reset();
        break;
      case Deferred: {
        // The monitor needs no null check: deferral_ gets its changes from on_network_change()
        // alone, which runs only when a monitor was there to subscribe to.
        const bool usable = socket_->netmon()->current().is_usable();
        if (auto major = deferral_.on_deadline(usable, clock_->now())) socket_->handle_network_change(*major);
        break;
      }
      default:
        break;
    }
  }

  runtime::Awaitable<void> handle_message() {
    auto message = std::move(message_);
    message_.reset();
    if (!message) co_return;
    const auto& remotes = socket_->remote_map();
    if (std::holds_alternative<ScheduleAddrUpdate>(*message)) {
      // The actor is the channel's only reader: waiting for room here would wait forever, and
      // a full channel starts a run anyway.
      auto trigger = updater_->trigger();
      (void)trigger.try_send(std::monostate{});
    } else if (std::holds_alternative<RelayMapChanged>(*message)) {
      schedule(UpdateReason::RelayMapChange);
    } else if (auto* r = std::get_if<Resolve>(&*message)) {
      // Without a remote map the reply channel is dropped here, which its waiter sees closed.
      if (remotes) {
        const EndpointId id = r->remote;
        RemoteStateMessage forward = ResolveRemote{std::move(r->addrs), std::move(r->reply)};
        co_await remotes->send_to_actor(id, std::move(forward));
      }
    } else if (auto* c = std::get_if<NewConnection>(&*message)) {
      if (remotes) {
        const EndpointId id = c->remote;
        RemoteStateMessage forward = AddConnection{std::move(c->registration)};
        co_await remotes->send_to_actor(id, std::move(forward));
      }
    } else if (std::holds_alternative<RefreshDirectAddrs>(*message)) {
      // Uses the last report again instead of starting a run; before the first report a null
      // pointer is passed.
      const auto latest = socket_->net_report().get();
      socket_->store_direct_addrs(latest.report ? &*latest.report : nullptr);
    }
  }

  void on_report() {
    auto value = reports_.get();
    if (!value.report) return;
    Report report = std::move(*value.report);
    socket_->ipv6_reported_flag(report.udp_v6);
    // A report that names no preferred relay falls back to the current home relay before the relay
    // actor is told.
    if (!report.preferred_relay) report.preferred_relay = socket_->home_relay();
    socket_->notify_relay(NetReportMessage{report});
    socket_->store_direct_addrs(&report);
    // Restarting here counts the next periodic run from this report's arrival, not from the start
    // of its run.
    interval_ = make_interval(true);
  }

  void on_network_change() {
    const auto state = netmon_->get();
    const bool major = is_major_change(last_state_, state);
    // Updated after minor changes too, so each change is judged against the state just before it.
    last_state_ = state;
    // The transports are rebound before the relay actor is told and before a report run is
    // scheduled, so both follow the rebind.
    if (major) {
      (void)socket_->rebind_ip_transports();
      socket_->notify_relay(InterfacesChanged{});
      socket_->notify_relay(RecheckConnections{});
      socket_->dns_resolver().reset();
      schedule(UpdateReason::LinkChangeMajor);
    } else {
      schedule(UpdateReason::LinkChangeMinor);
    }
    // Read afresh from the monitor, as the network may have moved on since `state` was taken.
    const auto now_state = socket_->netmon()->current();
    if (auto flag = deferral_.on_change(major, now_state.is_usable(), clock_->now())) {
      socket_->handle_network_change(*flag);
    }
  }

  std::shared_ptr<Socket> socket_;
  runtime::Receiver<SocketActorMessage> inbox_;
  std::shared_ptr<DirectAddrUpdater> updater_;
  runtime::Receiver<std::monostate> triggers_;
  std::function<std::uint64_t()> draw_;
  runtime::CancellationToken token_;
  runtime::Clock* clock_;
  runtime::Interval interval_;
  runtime::WatchReceiver<std::vector<TransportAddr>> local_addrs_;
  runtime::WatchReceiver<NetReportValue> reports_;
  std::optional<runtime::WatchReceiver<InterfaceState>> netmon_;
  InterfaceState last_state_;
  NetworkChangeDeferral deferral_;
  std::array<bool, SourceCount> ended_{};
  std::array<bool, SourceCount> events_{};
  std::optional<SocketActorMessage> message_;
  std::optional<EndpointId> stopped_;
};

}  // namespace

runtime::Awaitable<void> run_socket_actor(SocketActorInputs inputs) {
  // The actor lives in this coroutine's frame, so the branches can use its members until run()
  // returns.
  SocketActor actor(std::move(inputs));
  co_await actor.run();
}

namespace {

// The thread's random source: the actor's timer period and its rotation of sources.
std::uint64_t random_bits() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

}  // namespace

void start_socket_actor(SocketHandle& handle) {
  if (!handle.actor_start) return;
  auto start = std::move(*handle.actor_start);
  // A moved-from optional still holds a value; without the reset a second call would pass the
  // check above and start another actor.
  handle.actor_start.reset();
  auto [trigger_tx, trigger_rx] = runtime::channel<std::monostate>(kAddrUpdateTriggerCapacity);
  // The updater keeps a sender and the actor keeps the updater, so the trigger channel has a
  // sender for as long as the actor lives.
  auto updater = std::make_shared<DirectAddrUpdater>(handle.socket, std::move(start.net_report), trigger_tx,
                                                     std::move(start.updates_token));
  SocketActorInputs inputs{handle.socket, std::move(start.inbox), std::move(updater), std::move(trigger_rx),
                           random_bits, std::move(start.token)};
  handle.actor = runtime::spawn<void>(start.executor, run_socket_actor(std::move(inputs)));
}

}  // namespace pellok
