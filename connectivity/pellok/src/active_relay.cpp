/*
 * Keeps one relay connection going: it dials, exchanges frames and pings while connected, and
 * redials after a failure until it is stopped or idle too long. start_active_relay makes three
 * channels, gives their receiving ends to an Actor run as its own task, and returns the senders.
 * Actor::run moves between dial_phase, run_connected and pause, each a biased select loop that
 * looks at the stop token first. What a connection learns sits in a RelayConnState made anew for
 * each one, while the home flag and the idle deadline outlive it. Received datagrams pass through
 * handle_frame to the receive queue, and state changes go to the home relay watch.
 */
#include "pellok/active_relay.hpp"

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <limits>

#include "pellok_relay/protos/handshake.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "runtime/until.hpp"

namespace pellok {

namespace protos = pellok_relay::protos;
using diagnostics::Error;
using pellok_relay::ConnectedRelay;
using pellok_relay::RelayClientConn;
using runtime::Awaitable;
using namespace std::chrono_literals;

// The argument only picks the overload by its enum type; its value is not used. The table is a
// function-local static, so it is built once, on first use, and the returned reference stays
// valid.
const diagnostics::ErrorDomain& error_domain(RelayConnectionErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "RelayConnectionError",
      {{RelayConnectionErrc::Dial, "Dial", "Failed to connect to relay server"},
       {RelayConnectionErrc::Handshake, "Handshake", "Failed to handshake with relay server"},
       {RelayConnectionErrc::Established, "Established", "Lost connection to relay server"}}};
  return domain;
}

// The 10 s in the Timeout text is written out here and again in timed_dial, not derived from
// kRelayDialTimeout, so the three have to change together.
const diagnostics::ErrorDomain& error_domain(ActiveRelayDialErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "ActiveRelayDialError",
      {{ActiveRelayDialErrc::Connect, "Connect", "unable to connect"},
       {ActiveRelayDialErrc::Timeout, "Timeout", "timeout (>10s) trying to establish a connection"}}};
  return domain;
}

const diagnostics::ErrorDomain& error_domain(ActiveRelayRunErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "ActiveRelayRunError",
      {{ActiveRelayRunErrc::SendTimeout, "SendTimeout", "Send timeout"},
       {ActiveRelayRunErrc::PingTimeout, "PingTimeout", "Ping timeout"},
       {ActiveRelayRunErrc::LocalIpInvalid, "LocalIpInvalid", "Local IP no longer valid"},
       {ActiveRelayRunErrc::LocalAddrMissing, "LocalAddrMissing", "No local address"},
       {ActiveRelayRunErrc::StreamClosedServer, "StreamClosedServer", "Stream closed by server."},
       {ActiveRelayRunErrc::ClientStreamRead, "ClientStreamRead", "Client stream read failed"},
       {ActiveRelayRunErrc::ClientStreamWrite, "ClientStreamWrite", "Client stream write failed"}}};
  return domain;
}

// Walks the chain of causes one level at a time: a Dial failure, caused by Connect, caused by the
// client's Handshake error, whose own source may hold the denial. Any other link ends the walk
// with none, so a dial timeout or a connection lost after dialling gives no reason.
std::optional<std::string> auth_denied_reason(const Error& connection_error) {
  if (!connection_error.is(RelayConnectionErrc::Dial)) return std::nullopt;
  const Error* dial = connection_error.source();
  if (dial == nullptr || !dial->is(ActiveRelayDialErrc::Connect)) return std::nullopt;
  const Error* connect = dial->source();
  if (connect == nullptr || !connect->is(pellok_relay::ConnectErrc::Handshake) || connect->source() == nullptr) {
    return std::nullopt;
  }
  return protos::denial_reason(*connect->source());
}

ReconnectBackoff::ReconnectBackoff(std::uint64_t seed) : rng_(seed) {}

// Forgets the current base as well as reseeding, so the next delay starts again from kMin.
void ReconnectBackoff::reset(std::uint64_t seed) {
  rng_.seed(seed);
  current_.reset();
  attempts_ = 0;
}

// Returns a base plus a random extra of less than one more base. The first call uses kMin and
// later ones double the base up to kMax. For example, with a stored base of 1 s and a kMax above 2
// s, the next base is 2 s, and r = 0.25 gives a delay of 2.5 s. Because the extra comes after the
// cap, a delay can reach nearly twice kMax.
runtime::Duration ReconnectBackoff::next_delay() {
  ++attempts_;
  runtime::Duration base = kMin;
  if (current_) {
    base = *current_;
    if (base < kMax) {
      // Doubled in 32-bit floating point seconds, as the delay's own arithmetic does.
      const float seconds = std::chrono::duration<float>(base).count() * 2.0f;
      const double nanos = static_cast<double>(seconds) * 1e9;
      // Tested before the cast because converting a floating point value that does not fit the
      // integer type is undefined behaviour.
      base = nanos >= static_cast<double>(std::numeric_limits<runtime::Duration::rep>::max())
                 ? runtime::Duration::max()
                 : std::chrono::duration_cast<runtime::Duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(nanos)));
      if (base > kMax) base = kMax;
    }
  }
  // Only the base is kept, without the random extra, so the randomness of one delay does not build
  // up in the next.
  current_ = base;
  // The 63 random bits are scaled into [0, 1). A value just under 2^63 can round up to 2^63 when
  // converted to double, which would give exactly 1.0, so such a draw is repeated.
  double r = 1.0;
  while (r >= 1.0) r = static_cast<double>(rng_() >> 1) * 0x1p-63;
  const auto extra = std::chrono::duration_cast<runtime::Duration>(
      std::chrono::duration<double, std::nano>(static_cast<double>(std::chrono::nanoseconds(base).count()) * r));
  // Compares by subtraction, since base + extra could overflow before a comparison of the sum was
  // made.
  return base > runtime::Duration::max() - extra ? runtime::Duration::max() : base + extra;
}

// Changes the state only while the watch names this URL. An actor can therefore report without
// asking whether its relay is the home one: reports for another URL, or while no home is set,
// leave the value alone.
void update_home_status(const HomeRelayWatch& watch, const RelayUrl& url, RelayConnectionState state) {
  watch.update([&](std::optional<RelayStatus>& value) {
    if (value && value->url == url) value->state = std::move(state);
  });
}

// Applies one frame to the connection's state without waiting or writing. It has no access to the
// connection, so a reply it calls for is left in the state for the connected loop to send.
void handle_frame(RelayConnState& state, const RelayUrl& url, protos::RelayToClientMessage frame,
                  runtime::Sender<RelayRecvDatagram>& receive_queue, RelayDatagramDrops* drops) {
  if (auto* in = std::get_if<protos::IncomingDatagrams>(&frame)) {
    if (!(state.last_sender && *state.last_sender == in->source_id)) {
      state.last_sender = in->source_id;
      state.present.insert(in->source_id);
    }
    // Counted before the send, because the datagrams are moved into the queue item and can't be
    // counted afterwards.
    const std::uint64_t count = drops ? RelayDatagramDrops::count_of(in->datagrams) : 0;
    // Does not wait for room: a slow reader of the queue costs datagrams, not the connection's
    // progress. Any result but Sent adds to the receive_queue_full count.
    if (receive_queue.try_send(RelayRecvDatagram{url, in->source_id, std::move(in->datagrams)}) !=
            runtime::TrySend::Sent &&
        drops) {
      drops->receive_queue_full.fetch_add(count, std::memory_order_relaxed);
    }
  } else if (auto* gone = std::get_if<protos::EndpointGone>(&frame)) {
    state.present.erase(gone->id);
  } else if (auto* status = std::get_if<protos::Status>(&frame)) {
    if (status->code == 2) state.status2_seen = true;
  } else if (auto* ping = std::get_if<protos::Ping>(&frame)) {
    // Only the latest ping's data is kept, so a second ping arriving before the pong goes out
    // replaces the first.
    state.pending_pong = ping->data;
  } else if (auto* pong = std::get_if<protos::Pong>(&frame)) {
    state.ping.pong_received(pong->data);
    state.pong_seen = true;
  }
  // Health and Restarting change nothing.
}

namespace {

// A year stands for "no deadline". It is added to now(), where the largest duration would
// overflow.
constexpr runtime::Duration kNever = std::chrono::hours(24 * 365);

// The random device is read once per thread to seed a generator, and later seeds are drawn from
// that generator.
std::uint64_t fresh_seed() {
  thread_local std::mt19937_64 fast{std::random_device{}()};
  return fast();
}

using DialResult = diagnostics::Result<ConnectedRelay>;

// One dial bounded by 10 s.
Awaitable<DialResult> timed_dial(std::shared_ptr<const pellok_relay::RelayClient> settings) {
  // Two layers of result: the outer one is empty when time ran out, the inner one holds the
  // connection or the reason it failed. Holding the settings by shared pointer keeps them alive
  // for as long as the dial refers to them.
  auto dialled = co_await runtime::within(kRelayDialTimeout, pellok_relay::connect(*settings));
  if (!dialled) co_return Error(ActiveRelayDialErrc::Timeout).with_field("timeout", "10s");
  auto& connected = *dialled;
  if (!connected) co_return Error(ActiveRelayDialErrc::Connect).with_source(std::move(connected).error());
  co_return std::move(connected);
}

// Takes the shared pointer by value so that the spawned flush keeps the connection alive even if
// send_frames returns before it ends.
Awaitable<diagnostics::Result<void>> flush_of(std::shared_ptr<RelayClientConn> conn) {
  co_return co_await conn->flush();
}

// Process-wide counts over all relay actors. Relaxed order is enough, as no other data is
// published through them.
std::atomic<std::size_t> unanswered_pings{0};
std::atomic<std::uint64_t> answered_pings{0};

// This connection's share of relay_pings_unanswered(); gone with the connection.
class UnansweredPing {
 public:
  UnansweredPing() = default;
  // Not copyable, because each object gives back its own share on destruction and a copy would
  // subtract it twice.
  UnansweredPing(const UnansweredPing&) = delete;
  UnansweredPing& operator=(const UnansweredPing&) = delete;
  ~UnansweredPing() { set(false); }

  void set(bool out) noexcept {
    // Setting the same value again does nothing, so several pings sent before a pong still count
    // as one for this connection.
    if (out == out_) return;
    out_ = out;
    if (out) {
      unanswered_pings.fetch_add(1, std::memory_order_relaxed);
    } else {
      unanswered_pings.fetch_sub(1, std::memory_order_relaxed);
    }
  }

 private:
  bool out_ = false;
};

// The state and loops of one relay connection's task. Its members are used without locks because
// only that task's coroutine touches them; what others need to know or change goes through
// channels, the watch, the token and the counters.
class Actor {
 public:
  Actor(ActiveRelayInputs inputs, runtime::Receiver<RouteQuery> queries, runtime::Receiver<ActiveRelayCommand> commands,
        runtime::Receiver<OutgoingRelayDatagram> datagrams)
      : settings_(std::make_shared<const pellok_relay::RelayClient>(std::move(inputs.dial_settings))),
        url_(settings_->url),
        receive_queue_(std::move(inputs.receive_queue)),
        home_status_(std::move(inputs.home_status)),
        stop_(std::move(inputs.stop)),
        drops_(std::move(inputs.drops)),
        queries_(std::move(queries)),
        commands_(std::move(commands)),
        datagrams_(std::move(datagrams)),
        idle_deadline_(runtime::current_clock().now() + kRelayInactiveTimeout) {}

  // Runs until stopped. An Established failure redials at once with a fresh backoff; a failed
  // dial, or a connection lost before its first pong, waits for the next and longer delay. A relay
  // that accepts connections and drops them at once is thus not redialled in a tight loop.
  Awaitable<void> run() {
    ReconnectBackoff backoff(fresh_seed());
    for (;;) {
      update_home_status(home_status_, url_, {RelayConnectionState::Kind::Connecting, nullptr});
      auto dialed = co_await dial_phase();
      if (dialed.stop) co_return;
      std::optional<Error> failure;
      if (dialed.relay) {
        update_home_status(home_status_, url_, {RelayConnectionState::Kind::Connected, nullptr});
        failure = co_await run_connected(std::move(*dialed.relay));
        if (!failure) co_return;
      } else {
        failure = Error(RelayConnectionErrc::Dial).with_source(std::move(*dialed.error));
      }
      // The error is copied into the shared record, not moved, because its kind is still examined
      // below.
      auto record = std::make_shared<const RelayConnectionFailure>(
          RelayConnectionFailure{*failure, auth_denied_reason(*failure)});
      update_home_status(home_status_, url_, {RelayConnectionState::Kind::Disconnected, record});
      if (failure->is(RelayConnectionErrc::Established)) {
        backoff.reset(fresh_seed());
        continue;
      }
      if (!co_await pause(backoff.next_delay())) co_return;
    }
  }

 private:
  struct Dialed {
    bool stop = false;
    std::optional<ConnectedRelay> relay;
    std::optional<Error> error;
  };

  // The home relay never idles out: its deadline is computed afresh, a year ahead, for each
  // select. Other relays use the stored deadline, which outgoing datagrams push back.
  runtime::Instant idle_wait_until(bool home) const {
    return home ? runtime::current_clock().now() + kNever : idle_deadline_;
  }

  // Dials while still answering route questions, taking commands and emptying the datagram queue.
  // Ends with exactly one of: stop, a connected relay, or the dial's error.
  Awaitable<Dialed> dial_phase() {
    auto ex = co_await boost::asio::this_coro::executor;
    auto& clock = runtime::current_clock();
    // The dial runs as a task of its own so that it carries on while the loop below handles other
    // events and goes round again.
    auto dial = runtime::spawn<DialResult>(ex, timed_dial(settings_));
    runtime::Interval flush_tick(clock.now() + kRelayDialFlushInterval, kRelayDialFlushInterval,
                                 runtime::MissedTick::Delay);
    for (;;) {
      const bool home = home_;
      // The case numbers below follow the order of these arguments, which is also their priority
      // when several are ready. Adding or moving one means renumbering the cases.
      auto event = co_await runtime::select_biased(stop_.cancelled(), queries_.recv(), dial.wait(), commands_.recv(),
                                                   flush_tick.tick(), runtime::sleep_until(idle_wait_until(home)));
      switch (event.index()) {
        case 0:
          co_return Dialed{true, std::nullopt, std::nullopt};
        // Without a connection the answer to a route question is no. A closed query channel ends
        // the actor.
        case 1: {
          auto& query = std::get<1>(event);
          if (!query) co_return Dialed{true, std::nullopt, std::nullopt};
          (void)query->reply.send(false);
          break;
        }
        case 2: {
          auto result = std::move(std::get<2>(event)).get();
          if (!result) co_return Dialed{false, std::nullopt, std::move(result).error()};
          co_return Dialed{false, std::move(*result), std::nullopt};
        }
        case 3: {
          auto& command = std::get<3>(event);
          if (!command) co_return Dialed{true, std::nullopt, std::nullopt};
          // Only the home flag matters here. A CheckLocalIps command is consumed without effect,
          // as there is no connection yet whose address could be checked.
          if (auto* set = std::get_if<SetHome>(&*command)) home_ = set->home;
          break;
        }
        case 4: {
          // Datagrams still queued at a tick are thrown away and counted, which keeps the bounded
          // channel from staying full through a long dial. Those queued when the dial succeeds
          // before the next tick are sent. Each tick also moves the idle deadline, whether or not
          // anything was queued.
          idle_deadline_ = clock.now() + kRelayInactiveTimeout;
          std::optional<OutgoingRelayDatagram> dropped;
          while (datagrams_.try_recv(dropped) == runtime::TryRecv::Received) {
            drops_->not_sent.fetch_add(RelayDatagramDrops::count_of(dropped->datagrams), std::memory_order_relaxed);
          }
          break;
        }
        default:
          co_return Dialed{true, std::nullopt, std::nullopt};
      }
    }
  }

  // Waits out a backoff delay answering route questions; false when the actor stops.
  Awaitable<bool> pause(runtime::Duration delay) {
    // A fixed end point, so that answering questions does not lengthen the delay. Commands and
    // datagrams are not read here; they stay in their channels until the next dial phase.
    const auto until = runtime::current_clock().now() + delay;
    for (;;) {
      auto event = co_await runtime::select_biased(stop_.cancelled(), queries_.recv(), runtime::sleep_until(until));
      if (event.index() == 0) co_return false;
      if (event.index() == 2) co_return true;
      auto& query = std::get<1>(event);
      if (!query) co_return false;
      (void)query->reply.send(false);
    }
  }

  // An error to end the phase with, by whether a pong was seen.
  static Error ended(const RelayConnState& state, Error run_error) {
    // The first pong is the proof that the connection worked. With it the failure is Established
    // and run() redials at once; without it the failure is Handshake and run() backs off.
    return Error(state.pong_seen ? RelayConnectionErrc::Established : RelayConnectionErrc::Handshake)
        .with_source(std::move(run_error));
  }

  void answer(RouteQuery& query, const RelayConnState& state) {
    (void)query.reply.send(state.present.count(query.endpoint) != 0);
  }

  // A received frame, or the end of the receiving half, as the loop's outcome: none to go on.
  std::optional<Error> on_received(std::optional<diagnostics::Result<protos::RelayToClientMessage>> frame,
                                   RelayConnState& state) {
    // An empty outer value means the stream ended, while an error inside it means that reading
    // failed.
    if (!frame) return Error(ActiveRelayRunErrc::StreamClosedServer);
    if (!*frame) return Error(ActiveRelayRunErrc::ClientStreamRead).with_source(std::move(*frame).error());
    // Compared before and after the frame, so that a pong is counted as an answer only if it
    // settled the outstanding ping.
    const bool was_out = state.ping.outstanding();
    handle_frame(state, url_, std::move(**frame), receive_queue_, drops_.get());
    if (was_out && !state.ping.outstanding()) answered_pings.fetch_add(1, std::memory_order_relaxed);
    unanswered_.set(state.ping.outstanding());
    return std::nullopt;
  }

  // What one event of the connected loop leaves to do.
  struct Step {
    bool stop = false;
    std::optional<Error> failure;
    bool send = false;  // the batch is to be sent now

    static Step stopping() { return Step{true, std::nullopt, false}; }
    static Step failed(Error e) { return Step{false, std::move(e), false}; }
    static Step sending() { return Step{false, std::nullopt, true}; }
  };

  Step on_query(std::optional<RouteQuery>& query, const RelayConnState& state) {
    if (!query) return Step::stopping();
    answer(*query, state);
    return {};
  }

  Step on_command(std::optional<ActiveRelayCommand>& command, RelayConnState& state, const pellok_http::Endpoint& local,
                  std::vector<protos::ClientToRelayMessage>& batch) {
    if (!command) return Step::stopping();
    if (auto* set = std::get_if<SetHome>(&*command)) {
      home_ = set->home;
      // The connection may have been up before this relay became the home one, when its Connected
      // report did not match the watch, so it is reported again.
      if (home_) update_home_status(home_status_, url_, {RelayConnectionState::Kind::Connected, nullptr});
      return {};
    }
    // SetHome has returned above, so this relies on CheckLocalIps being the only other command;
    // std::get would throw for a further kind.
    const auto& ips = std::get<CheckLocalIps>(*command).ips;
    const auto mine = local.address();
    bool valid = false;
    for (const auto& ip : ips) valid = valid || ip == mine;
    // The connection's own address is gone from the list, or the list is empty, so the connection
    // is given up and run() dials again. If the address is still there, a ping is sent to find out
    // whether the connection still works.
    if (!valid) return Step::failed(ended(state, Error(ActiveRelayRunErrc::LocalIpInvalid)));
    batch.emplace_back(protos::Ping{state.ping.new_ping()});
    unanswered_.set(true);
    return Step::sending();
  }

  // The first datagram and what else is queued, up to a batch.
  Step on_datagram(std::optional<OutgoingRelayDatagram>& first, std::vector<protos::ClientToRelayMessage>& batch) {
    if (!first) return Step::stopping();
    // Outgoing datagrams keep the actor from idling out; received frames do not touch this
    // deadline.
    idle_deadline_ = runtime::current_clock().now() + kRelayInactiveTimeout;
    batch.emplace_back(protos::OutgoingDatagrams{first->destination_id, std::move(first->datagrams)});
    std::optional<OutgoingRelayDatagram> more;
    // The size is tested first, so a full batch does not take another datagram out of the queue
    // only to lose it.
    while (batch.size() < kRelaySendBatch && datagrams_.try_recv(more) == runtime::TryRecv::Received) {
      batch.emplace_back(protos::OutgoingDatagrams{more->destination_id, std::move(more->datagrams)});
    }
    return Step::sending();
  }

  Step on_frame(std::optional<diagnostics::Result<protos::RelayToClientMessage>> frame, RelayConnState& state,
                runtime::Interval& ping_interval) {
    if (auto e = on_received(std::move(frame), state)) return Step::failed(ended(state, std::move(*e)));
    // A received frame already shows that the relay is alive, so the regular ping is put off by a
    // whole interval.
    ping_interval.reset();
    return {};
  }

  // The loop's next event when one is ready without waiting, in the order the select below
  // prefers (the ping interval aside: a received frame restarts it anyway); none when there is
  // nothing to do now.
  std::optional<Step> ready_step(RelayClientConn& conn, RelayConnState& state, const pellok_http::Endpoint& local,
                                 runtime::Interval& ping_interval, std::vector<protos::ClientToRelayMessage>& batch) {
    if (stop_.is_cancelled()) return Step::stopping();
    std::optional<RouteQuery> query;
    // Anything but Empty is passed on, so a closed channel arrives as an empty query and stops the
    // actor, just as it does from the select.
    if (queries_.try_recv(query) != runtime::TryRecv::Empty) return on_query(query, state);
    // Checked ahead of commands, datagrams and frames, so that a run of ready events cannot hide
    // an overdue pong.
    if (const auto deadline = state.ping.deadline(); deadline && *deadline <= runtime::current_clock().now()) {
      return std::nullopt;  // the select below reports it
    }
    std::optional<ActiveRelayCommand> command;
    if (commands_.try_recv(command) != runtime::TryRecv::Empty) return on_command(command, state, local, batch);
    std::optional<OutgoingRelayDatagram> datagram;
    if (datagrams_.try_recv(datagram) != runtime::TryRecv::Empty) return on_datagram(datagram, batch);
    if (auto frame = conn.try_recv()) return on_frame(std::move(*frame), state, ping_interval);
    return std::nullopt;
  }

  // Returns none to stop, else the error that ended the connection.
  Awaitable<std::optional<Error>> run_connected(ConnectedRelay relay) {
    // Shared ownership lets a spawned flush hold the connection too.
    std::shared_ptr<RelayClientConn> conn(std::move(relay.conn));
    const auto local = relay.local_addr;
    RelayConnState state;
    runtime::Interval ping_interval(kRelayPingInterval, runtime::MissedTick::Delay);
    std::vector<protos::ClientToRelayMessage> batch;
    batch.reserve(kRelaySendBatch);
    bool stop = false;
    std::optional<Error> failure;
    // Sends and empties the batch. On an error it counts every datagram in the batch as not sent,
    // including those already queued on the connection, and stores the error in `failure`; the
    // result is only true or false.
    auto send = [&](std::vector<protos::ClientToRelayMessage>& frames) -> Awaitable<bool> {
      auto r = co_await send_frames(conn, state, frames);
      if (r) {
        for (const auto& frame : frames) {
          if (const auto* d = std::get_if<protos::OutgoingDatagrams>(&frame)) {
            drops_->not_sent.fetch_add(RelayDatagramDrops::count_of(d->datagrams), std::memory_order_relaxed);
          }
        }
        failure = ended(state, std::move(*r));
      }
      frames.clear();
      co_return !r;
    };
    // Events ready at once are taken without the select (which costs more than a frame); after
    // kReadyRun of them in a row, the select lets the timers in.
    constexpr int kReadyRun = 64;
    int ready_run = 0;

    while (!stop && !failure) {
      // A pong owed to the relay goes out before the next event is taken. The batch is empty at
      // this point, since each send clears it.
      if (state.pending_pong) {
        batch.emplace_back(protos::Pong{*state.pending_pong});
        state.pending_pong.reset();
        if (!co_await send(batch)) break;
      }
      std::optional<Step> step;
      if (ready_run < kReadyRun) step = ready_step(*conn, state, local, ping_interval, batch);
      if (step) {
        ++ready_run;
      } else {
        // A pass through the select starts a new run: after 64 ready events in a row the 65th is
        // left to the select, even if more are waiting.
        ready_run = 0;
        const bool home = home_;
        auto event = co_await runtime::select_biased(
            stop_.cancelled(), queries_.recv(), state.ping.timeout(), ping_interval.tick(), commands_.recv(),
            datagrams_.recv(), conn->recv(), runtime::sleep_until(idle_wait_until(home)));
        switch (event.index()) {
          case 0:
            step = Step::stopping();
            break;
          case 1:
            step = on_query(std::get<1>(event), state);
            break;
          case 2:
            step = Step::failed(ended(state, Error(ActiveRelayRunErrc::PingTimeout)));
            break;
          case 3:
            batch.emplace_back(protos::Ping{state.ping.new_ping()});
            unanswered_.set(true);
            step = Step::sending();
            break;
          case 4:
            step = on_command(std::get<4>(event), state, local, batch);
            break;
          case 5:
            step = on_datagram(std::get<5>(event), batch);
            break;
          case 6:
            step = on_frame(std::move(std::get<6>(event)), state, ping_interval);
            break;
          default:
            step = Step::stopping();
            break;
        }
      }
      stop = step->stop;
      if (step->failure) failure = std::move(step->failure);
      // The result can be ignored because a failed send has set `failure`, which ends the loop.
      if (step->send && !failure) (void)co_await send(batch);
    }
    unanswered_.set(false);  // a ping out now is never answered on this connection
    // After a failure the connection is dropped without the closing handshake, which is kept for
    // an orderly stop.
    if (failure) co_return failure;
    // Stopping: the closing handshake (bounded), its failure ignored.
    (void)co_await conn->close();
    co_return std::nullopt;
  }

  // Sends the frames and flushes, serving route questions and received frames meanwhile. None
  // when done (or given up because the actor stops); else the error.
  Awaitable<std::optional<Error>> send_frames(const std::shared_ptr<RelayClientConn>& conn, RelayConnState& state,
                                              std::vector<protos::ClientToRelayMessage>& frames) {
    for (const auto& frame : frames) {
      if (auto queued = conn->send(frame); !queued) {
        co_return Error(ActiveRelayRunErrc::ClientStreamWrite).with_source(std::move(queued).error());
      }
    }
    // Most flushes go out at once; only one that has to wait for the connection needs a task
    // of its own and the select below.
    auto at_once = conn->try_flush();
    // An error here means the write failed; otherwise the value tells whether everything is
    // already out.
    if (!at_once) co_return Error(ActiveRelayRunErrc::ClientStreamWrite).with_source(std::move(at_once).error());
    if (*at_once) co_return std::nullopt;
    auto ex = co_await boost::asio::this_coro::executor;
    auto flushing = runtime::spawn<diagnostics::Result<void>>(ex, flush_of(conn));
    // Set once, outside the loop, so that frames and questions served meanwhile do not extend the
    // time allowed for the flush.
    const auto deadline = runtime::current_clock().now() + kRelaySendTimeout;
    const bool home = home_;
    for (;;) {
      // Commands and datagrams are left in their channels until the flush is done, so a slow
      // connection fills the queue instead of growing the batch. Frames are still read, so a pong
      // can arrive in time and the relay is not kept waiting for a reader.
      auto event = co_await runtime::select_biased(stop_.cancelled(), runtime::sleep_until(deadline), queries_.recv(),
                                                   flushing.wait(), state.ping.timeout(), conn->recv(),
                                                   runtime::sleep_until(idle_wait_until(home)));
      switch (event.index()) {
        case 0:
          // None does not mean the flush finished. The token stays cancelled, so the connected
          // loop sees it on its next look and stops there.
          co_return std::nullopt;
        case 1:
          co_return Error(ActiveRelayRunErrc::SendTimeout);
        case 2: {
          auto& query = std::get<2>(event);
          if (!query) co_return std::nullopt;
          answer(*query, state);
          break;
        }
        case 3: {
          auto flushed = std::move(std::get<3>(event)).get();
          if (!flushed) co_return Error(ActiveRelayRunErrc::ClientStreamWrite).with_source(std::move(flushed).error());
          co_return std::nullopt;
        }
        case 4:
          co_return Error(ActiveRelayRunErrc::PingTimeout);
        case 5:
          // Goes to on_received directly, so a frame read here does not restart the ping interval.
          // A ping among these frames is answered once the flush is over and the connected loop
          // comes round.
          if (auto e = on_received(std::move(std::get<5>(event)), state)) co_return e;
          break;
        default:
          co_return std::nullopt;
      }
    }
  }

  // Declared before url_, which the constructor fills from it: members are initialised in the
  // order of declaration, not in that of the initialiser list.
  std::shared_ptr<const pellok_relay::RelayClient> settings_;
  RelayUrl url_;
  runtime::Sender<RelayRecvDatagram> receive_queue_;
  HomeRelayWatch home_status_;
  runtime::CancellationToken stop_;
  std::shared_ptr<RelayDatagramDrops> drops_;
  runtime::Receiver<RouteQuery> queries_;
  runtime::Receiver<ActiveRelayCommand> commands_;
  runtime::Receiver<OutgoingRelayDatagram> datagrams_;
  runtime::Instant idle_deadline_;
  UnansweredPing unanswered_;
  bool home_ = false;
};

// Owns the actor for the whole run; run() is a member coroutine that only holds a plain `this`.
Awaitable<void> run_actor(std::shared_ptr<Actor> actor) {
  co_await actor->run();
}

}  // namespace

std::size_t relay_pings_unanswered() noexcept { return unanswered_pings.load(std::memory_order_relaxed); }
std::uint64_t relay_pings_answered() noexcept { return answered_pings.load(std::memory_order_relaxed); }

// The idle period starts here, when the Actor is constructed, not when its task first runs. All
// three channels are bounded, and the actor's stop token, receive queue and counters come from the
// caller in `inputs`.
StartedActiveRelay start_active_relay(runtime::Executor ex, ActiveRelayInputs inputs) {
  auto [query_tx, query_rx] = runtime::channel<RouteQuery>(kRouteQueryCapacity);
  auto [command_tx, command_rx] = runtime::channel<ActiveRelayCommand>(kActiveRelayCommandCapacity);
  auto [datagram_tx, datagram_rx] = runtime::channel<OutgoingRelayDatagram>(kActiveRelayDatagramCapacity);
  auto actor = std::make_shared<Actor>(std::move(inputs), std::move(query_rx), std::move(command_rx),
                                       std::move(datagram_rx));
  auto task = runtime::spawn<void>(std::move(ex), run_actor(std::move(actor)));
  return StartedActiveRelay{ActiveRelaySenders{std::move(query_tx), std::move(command_tx), std::move(datagram_tx)},
                            std::move(task)};
}

}  // namespace pellok
