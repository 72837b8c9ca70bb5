/*
 * Takes each incoming connection from its handshake through a bounded wait for admission to its
 * end. The accept loop starts one task per attempt, which must finish the handshake, get a permit
 * and a place in the peer's waiting count, and then goes to the control handler or to a
 * supervising loop. Beside that loop a second task accepts streams, whose handlers report admitted
 * groups over a channel. The first report gives the waiting slot back; after it, the loop looks
 * the admission up again at each state change and closes the connection when access ends.
 */
#include "host_connection.hpp"

#include <variant>

#include <boost/asio/this_coro.hpp>

#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/until.hpp"
#include "session_request.hpp"

namespace ambrel_core::host {
namespace {

constexpr std::string_view kControlAlpn = "kestrune/ambrel/control/0";

// A wall clock set before 1970 counts as 0: a negative count made unsigned would be a huge time,
// and every access end would seem past.
std::uint64_t wall_seconds(runtime::Clock& clock) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The permit and one unit of the peer's waiting count, given back once.
class WaitingSlot {
 public:
  // Expects take_waiting to have counted the peer already; the destructor takes that one unit off
  // again.
  WaitingSlot(runtime::SemaphorePermit permit, control::ServeContext& ctx, const Key& peer)
      : permit_(std::move(permit)), ctx_(&ctx), peer_(peer) {}
  // A copy would give the same unit back a second time.
  WaitingSlot(const WaitingSlot&) = delete;
  WaitingSlot& operator=(const WaitingSlot&) = delete;
  // The entry is erased when it reaches zero, so the table holds only peers that have a connection
  // waiting.
  ~WaitingSlot() {
    permit_.release();
    std::lock_guard lock(ctx_->waiting_mutex);
    auto it = ctx_->waiting.find(peer_);
    if (it != ctx_->waiting.end() && --it->second == 0) ctx_->waiting.erase(it);
  }

 private:
  runtime::SemaphorePermit permit_;
  // Not owned: serve_connection holds the shared pointer until supervise, which may carry the
  // slot, has returned.
  control::ServeContext* ctx_;
  Key peer_;
};

// Adds one to the peer's waiting count when it is below the bound.
bool take_waiting(control::ServeContext& ctx, const Key& peer) {
  std::lock_guard lock(ctx.waiting_mutex);
  // A new peer starts at 0 and goes straight to 1, so a refusal, which needs a count of 4, never
  // leaves an empty entry behind.
  auto& count = ctx.waiting[peer];
  if (count >= ServeLimits::kWaitingPerPeer) return false;
  ++count;
  return true;
}

bool known_owner_endpoint(control::ServeContext& ctx, const Key& endpoint) {
  std::lock_guard lock(ctx.owner_endpoints_mutex);
  return ctx.owner_endpoints.contains(endpoint);
}

// What the supervision of a session connection waits for.
struct StreamsEnded {};
struct GroupAdmitted {
  Key group;
};
struct AdmissionTimeUp {};
struct AccessEnded {};
struct StateChanged {
  bool open;
};
using Event = std::variant<StreamsEnded, GroupAdmitted, AdmissionTimeUp, AccessEnded, StateChanged>;

// Shared by the supervision and its stream-accepting task.
struct Streams {
  std::optional<runtime::Instant> admission_deadline;  // while the slot is held
  bool ended = false;
  runtime::Notify changed;
};

Awaitable<void> accept_streams(std::shared_ptr<PeerConnection> connection, std::shared_ptr<ConnectionValues> values,
                               std::shared_ptr<control::ServeContext> ctx, std::shared_ptr<Streams> streams) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection->accept_session();
    if (!stream) break;
    // While the connection waits for admission, its streams share the connection's deadline; a
    // stream accepted later gets kStreamLimit from its own arrival.
    const auto deadline = streams->admission_deadline.value_or(ctx->clock->now() + kStreamLimit);
    runtime::spawn<void>(executor, serve_session(std::move(stream), connection, values, ctx, deadline)).detach();
  }
  // The flag is set before the wake-up, so the woken waiter finds its condition true.
  streams->ended = true;
  streams->changed.notify_all();
}

// The flag carries the end, not the notification: supervise builds this wait anew each round, and
// an end that falls between two rounds must still be seen.
Awaitable<Event> streams_ended(Streams& streams) {
  co_await streams.changed.wait_until([&] { return streams.ended; });
  co_return StreamsEnded{};
}

Awaitable<Event> group_admitted(runtime::Receiver<Key>& admitted) {
  auto group = co_await admitted.recv();
  if (!group) co_return StreamsEnded{};  // cannot happen: this task holds a sender
  co_return GroupAdmitted{*group};
}

Awaitable<Event> at(std::optional<runtime::Instant> when, runtime::Clock& clock, Event event) {
  if (!when) {
    runtime::Notify never;  // a branch that is not enabled waits for ever
    for (;;) co_await never.wait();
  }
  co_await runtime::sleep_until(*when, clock);
  co_return event;
}

Awaitable<Event> state_changed(runtime::WatchReceiver<std::shared_ptr<const HostState>>& receiver) {
  const bool open = co_await receiver.changed();
  co_return StateChanged{open};
}

// The monotonic instant of a guest's access end, at most ten years ahead.
std::optional<runtime::Instant> access_timer(const Admission& admission, std::uint64_t now, runtime::Clock& clock) {
  // Owners, and guests without an end, get no timer. With access_until 1000 and now 940 the timer
  // is 60 s away; an end already past gives 0 s and is due at once. The result is monotonic, so a
  // later step of the wall clock moves it only when supervise computes it again.
  if (admission.kind != Admission::Kind::Guest || !admission.access_until) return std::nullopt;
  const std::uint64_t left = *admission.access_until > now ? *admission.access_until - now : 0;
  return clock.now() + std::chrono::seconds(std::min(left, ServeLimits::kLongestAccessWait));
}

Awaitable<void> supervise(std::shared_ptr<PeerConnection> connection, std::unique_ptr<WaitingSlot> slot,
                          runtime::Instant deadline, std::shared_ptr<control::ServeContext> ctx) {
  auto& clock = *ctx->clock;
  auto [sender, admitted] = runtime::channel<Key>(kAdmittedRoom);
  auto values = std::make_shared<ConnectionValues>(sender);
  // Subscribed before any admission is looked up, so that a change made after the lookup still
  // wakes the loop.
  auto state = ctx->core->subscribe_state();
  auto streams = std::make_shared<Streams>();
  streams->admission_deadline = deadline;
  auto executor = co_await boost::asio::this_coro::executor;
  auto accepting = runtime::spawn<void>(executor, accept_streams(connection, values, ctx, streams));
  std::optional<Key> group;
  std::optional<runtime::Instant> access_end;
  const auto close = [&](const session::CloseReason& why) { connection->close(why.code, why.reason); };

  for (;;) {
    // The time limit stands only while the slot is held; the first admitted group resets the slot
    // and so disarms it for good.
    const std::optional<runtime::Instant> admission_deadline =
        slot ? std::optional<runtime::Instant>(deadline) : std::nullopt;
    auto woke = co_await runtime::select_random(streams_ended(*streams), group_admitted(admitted),
                                                at(admission_deadline, clock, AdmissionTimeUp{}),
                                                at(access_end, clock, AccessEnded{}), state_changed(state));
    const Event event = std::visit([](auto& e) { return e; }, woke);
    if (std::holds_alternative<StreamsEnded>(event)) break;
    if (std::holds_alternative<AdmissionTimeUp>(event)) {
      close(session::kNotAdmittedInTime);
      break;
    }
    if (std::holds_alternative<AccessEnded>(event)) {
      close(session::kAccessExpired);
      break;
    }
    if (const auto* changed = std::get_if<StateChanged>(&event)) {
      if (!changed->open) break;
      (void)state.get_and_update();
      // With no group reported yet there is no admission to look up again; the admission deadline
      // goes on running.
      if (!group) continue;
      const std::uint64_t now = wall_seconds(clock);
      const auto admission = ctx->core->state()->admission(*group, now);
      if (!admission) {
        close(session::kAdmissionEnded);
        break;
      }
      // The change may have moved the access end or removed it, so the old timer is replaced, not
      // kept.
      access_end = access_timer(*admission, now, clock);
      continue;
    }
    const Key g = std::get<GroupAdmitted>(event).group;
    const std::uint64_t now = wall_seconds(clock);
    // Read before the admission. A change between the two then makes the version come out above
    // version + 1 below, and gets its second look; read afterwards, it would pass unnoticed.
    const std::uint64_t version = ctx->core->state_version();
    const auto admission = ctx->core->state()->admission(g, now);
    // The stream handler found the group admitted, but that may have ended before its report was
    // taken from the channel.
    if (!admission) {
      close(session::kAdmissionEnded);
      break;
    }
    // Runs for the first report only. Dropping the slot frees the permit and the peer's count for
    // others, and clearing the shared deadline gives later streams their own time.
    if (slot) {
      slot.reset();
      streams->admission_deadline.reset();
      // Lets later connections from this endpoint take an overflow permit when the regular ones
      // are gone.
      if (admission->kind == Admission::Kind::Owner) {
        note_owner_endpoint(*ctx, connection->remote_id());
      } else {
        ctx->core->update_state([&](HostState& s) {
          // The guest may have been removed since the lookup, so the entry is searched for and
          // never created.
          auto it = s.guests.find(g);
          if (it != s.guests.end()) it->second.last_connected = now;
          return true;
        });
        // The admission above already reflects this change of our own; when
        // nothing else changed meanwhile, it needs no second look (which, a
        // moment later, could take an access end for a removal).
        if (ctx->core->state_version() == version + 1) (void)state.get_and_update();
      }
    }
    group = g;
    access_end = access_timer(*admission, now, clock);
  }
}

}  // namespace

Awaitable<void> accept_connections(NextAttempt next, std::shared_ptr<control::ServeContext> ctx) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Made once, outside the loop: pools made per attempt would bound nothing.
  const PermitPools pools;
  for (;;) {
    auto attempt = co_await next();
    if (!attempt) co_return;
    runtime::spawn<void>(executor, serve_connection(std::move(attempt), pools, ctx)).detach();
  }
}

void note_owner_endpoint(control::ServeContext& ctx, const Key& endpoint) {
  std::lock_guard lock(ctx.owner_endpoints_mutex);
  ctx.owner_endpoints.insert(endpoint);
}

Awaitable<void> serve_connection(std::unique_ptr<IncomingAttempt> attempt, PermitPools pools,
                                 std::shared_ptr<control::ServeContext> ctx) {
  auto& clock = *ctx->clock;
  // Taken before the handshake, so both stages share one budget: a handshake of 3 s leaves 7 s for
  // the first admitted stream.
  const runtime::Instant deadline = clock.now() + ServeLimits::kAdmissionTime;
  auto handshake = co_await runtime::until(deadline, attempt->accept(), clock);
  // The outer value is missing when time ran out, the inner one when the handshake failed.
  if (!handshake || !*handshake) co_return;
  std::shared_ptr<PeerConnection> connection = std::move(*handshake);
  const Key peer = connection->remote_id();

  auto permit = pools.regular.try_acquire();
  if (!permit && known_owner_endpoint(*ctx, peer)) permit = pools.overflow.try_acquire();
  // The peer is counted only with a permit in hand, so a connection refused for want of one leaves
  // no count to undo.
  if (!permit || !take_waiting(*ctx, peer)) {
    connection->close(session::kTooManyWaiting.code, session::kTooManyWaiting.reason);
    co_return;
  }
  // From here the slot's destructor gives back the permit and the count on every way out.
  auto slot = std::make_unique<WaitingSlot>(std::move(*permit), *ctx, peer);

  // A control connection keeps its slot until the handler returns, so it counts as waiting for its
  // whole life.
  if (connection->alpn() == kControlAlpn) {
    co_await control::handle_connection(*connection, *ctx, deadline);
    co_return;
  }
  co_await supervise(connection, std::move(slot), deadline, ctx);
}

}  // namespace ambrel_core::host
