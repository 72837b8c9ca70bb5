/*
 * Carries out both sides of a control conversation, in which one connection serves one request and
 * one answer. On the client, exchange writes a framed request, reads the answer and turns a
 * refusal into an error; owner_exchange adds a proof first. On the host, handle_connection reads
 * and decodes the request, and answer_request picks its handler by type. Handlers read the core's
 * state and change it inside update_state, so a condition tested before that call has to be tested
 * again within it. The client closes the connection once it has the answer, and the host waits for
 * that.
 */
#include "control.hpp"

#include <mutex>

#include "invites.hpp"
#include "labels.hpp"
#include "names.hpp"
#include "runtime/until.hpp"
#include "session_request.hpp"

namespace ambrel_core::control {
namespace {

// In seconds, as it is added to Unix time: 604800 / 86400 = 7 days.
constexpr std::uint64_t kRedeemWindow = 604800;

ControlAnswer refuse(ControlRefusal r) {
  return r;
}

// True when each port asked for is served. With 22 and 80 served, asking for 80 passes, asking for
// 80 and 443 fails, and so does asking for nothing.
bool served(const Ports& served_ports, const Ports& asked) {
  if (asked.empty()) return false;
  for (auto p : asked) {
    if (std::find(served_ports.begin(), served_ports.end(), p) == served_ports.end()) return false;
  }
  return true;
}

// The shared limits bind only requests that name nothing this host holds:
// ids cost nothing, so refusing a valid request once strangers drained a
// bucket would lock real guests out. A request that names a held invite
// (with a proof that verifies, for a redemption) is answered whatever the
// buckets hold; every other one is charged and may be refused.
bool over_limit(ServeContext& ctx, PeerChannel& c, RequestLimiter::Kind kind) {
  return !ctx.limiter.admit(c.remote_id(), kind, ctx.clock->now());
}

ControlAnswer inspect(ServeContext& ctx, PeerChannel& c, const Inspect& r, std::uint64_t now) {
  const Key secret = invites::invite_secret(r.code_secret);
  const auto state = ctx.core->state();
  auto found = state->find_invite(secret);
  // An expired invite is answered like an unknown one. The bound is inclusive: with redeem_until
  // 1000 the invite is still found at 1000 and gone at 1001.
  if (!found || state->invites[*found].redeem_until < now) {
    if (over_limit(ctx, c, RequestLimiter::Kind::Inspect)) return refuse(ControlRefusal::RateLimited);
    return refuse(ControlRefusal::NotFound);
  }
  const auto& invite = state->invites[*found];
  return InviteDetails{ctx.host_name, invite.ports, invite.access_until};
}

// Checks that the invite is held, then the proof, and only then changes the state, so a request
// that fails either test alters nothing but the limiter.
ControlAnswer redeem(ServeContext& ctx, PeerChannel& c, const Redeem& r, std::uint64_t now) {
  const Key secret = invites::invite_secret(r.code_secret);
  const auto held = [&](const HostState& state) {
    auto found = state.find_invite(secret);
    return found && state.invites[*found].redeem_until >= now;
  };
  // This early test decides whether the limits apply. It does not reserve the invite, which is
  // looked up again inside update_state.
  if (!held(*ctx.core->state())) {
    if (over_limit(ctx, c, RequestLimiter::Kind::Redeem)) return refuse(ControlRefusal::RateLimited);
    return refuse(ControlRefusal::NotFound);
  }
  bool proved = false;
  // A proof of another length counts as not proved, and is never copied into the fixed-size array.
  if (r.proof.size() == 64) {
    admission::Proof proof{};
    // The inner copy writes the 64 proof bytes and returns the position after them, where the
    // outer copy puts the group key.
    std::copy(r.group_key.begin(), r.group_key.end(), std::copy(r.proof.begin(), r.proof.end(), proof.begin()));
    proved = admission::verify(proof, c, labels::kRedeemProof, ctx.core->public_key, secret);
  }
  if (!proved) {
    if (over_limit(ctx, c, RequestLimiter::Kind::Redeem)) return refuse(ControlRefusal::RateLimited);
    return refuse(ControlRefusal::Invalid);
  }
  // This answer stands when the update finds the invite gone or expired, for instance because
  // another redemption took it after the first test.
  ControlAnswer answer = refuse(ControlRefusal::NotFound);
  ctx.core->update_state([&](HostState& state) {
    const std::string name = clean_name(r.name);
    // An owner group cannot become a guest of its own host. The invite is kept, so somebody else
    // can still redeem it.
    if (state.owner_groups.contains(r.group_key)) {
      answer = refuse(ControlRefusal::OwnGroup);
      return false;
    }
    auto found = state.find_invite(secret);
    if (!found || state.invites[*found].redeem_until < now) return false;
    // Copied, because the erase below would leave a reference dangling while the grant still needs
    // the values.
    const Invite invite = state.invites[*found];
    std::erase_if(state.invites, [&](const Invite& i) { return i.id == secret; });
    state.grant(r.group_key, Guest{name, invite.ports, invite.access_until, invite.owner, std::nullopt});
    answer = Redemption{invite.ports, invite.access_until};
    return true;
  });
  return answer;
}

ControlAnswer create_invite(ServeContext& ctx, const Key& owner, const CreateInvite& create,
                            std::uint64_t now) {
  // No access_for means access without an end, while a given 0 is refused.
  if (!served(ctx.served_ports, create.ports) || (create.access_for && *create.access_for == 0)) {
    return refuse(ControlRefusal::Invalid);
  }
  bool room = true;
  ctx.core->update_state([&](HostState& state) {
    // Expired entries go first, so that they do not take up room the new invite could have.
    state.expire(now);
    room = state.has_room_for_invite(create.ports);
    if (!room) return false;
    Invite invite;
    invite.id = create.invite_secret;
    invite.ports = create.ports;
    if (create.access_for) {
      // Access is counted from creation, not from redemption. With now = 1000000, an access_for of
      // 3600 ends both at 1003600; an access_for of 1000000 ends access at 2000000 but redemption
      // at 1604800, where the window caps it.
      invite.access_until = saturating_add(now, *create.access_for);
      invite.redeem_until = saturating_add(now, std::min(*create.access_for, kRedeemWindow));
    } else {
      invite.redeem_until = saturating_add(now, kRedeemWindow);
    }
    invite.owner = owner;
    invite.note_secret = create.lookup_key;
    state.invites.push_back(std::move(invite));
    return true;
  });
  // The host holds as many people as its People answer can list.
  if (!room) return refuse(ControlRefusal::Invalid);
  return Done{};
}

ControlAnswer people(ServeContext& ctx, std::uint64_t now) {
  ctx.core->update_state([&](HostState& state) {
    // The sizes before and after tell whether expiry removed anything; the callback returns true
    // only then.
    const auto guests = state.guests.size();
    const auto invites = state.invites.size();
    state.expire(now);
    return guests != state.guests.size() || invites != state.invites.size();
  });
  // Read after the update, so the list leaves out what has just expired.
  const auto state = ctx.core->state();
  AmbrelPeople out;
  for (const auto& [key, g] : state->guests) {
    out.guests.push_back(
        AmbrelPerson{Bytes(key.begin(), key.end()), g.name, g.ports, g.access_until, g.last_connected});
  }
  for (const auto& i : state->invites) {
    out.invites.push_back(AmbrelPendingInvite{Bytes(i.id.begin(), i.id.end()), i.ports, i.redeem_until});
  }
  return out;
}

// One answer per kind of owner request, and no fallback: a new kind does not
// compile until it is answered here.
struct OwnerDispatch {
  ServeContext& ctx;
  const Key& owner;
  std::uint64_t now;

  ControlAnswer operator()(const CreateInvite& create) const { return create_invite(ctx, owner, create, now); }
  ControlAnswer operator()(const PeopleRequest&) const { return people(ctx, now); }
  ControlAnswer operator()(const RemoveGuest& remove) const {
    // Whether anything was removed is ignored: the answer is Done also for a guest this host does
    // not hold.
    ctx.core->update_state([&](HostState& state) { return state.remove_guest(remove.guest_key); });
    return Done{};
  }
  ControlAnswer operator()(const RemoveInvite& remove) const {
    ctx.core->update_state([&](HostState& state) { return state.remove_invite(remove.invite_id); });
    return Done{};
  }
};

ControlAnswer owner_request(ServeContext& ctx, PeerChannel& c, const Owner& r, std::uint64_t now) {
  // Tested before the copy below, which would otherwise run past the end of the proof array.
  if (r.proof.size() != 64) return refuse(ControlRefusal::Invalid);
  // The proof is checked whoever signed it, so that the time a refusal takes
  // does not tell an owner group from a stranger's key.
  admission::Proof proof{};
  std::copy(r.owner_key.begin(), r.owner_key.end(), std::copy(r.proof.begin(), r.proof.end(), proof.begin()));
  const bool proved = admission::verify(proof, c, labels::kOwnerProof, ctx.core->public_key, {});
  const bool owner = ctx.core->state()->owner_groups.contains(r.owner_key);
  if (!(proved && owner)) return refuse(ControlRefusal::NotOwner);
  {
    // The endpoint is recorded only after the proof and the group have both passed. The block ends
    // the lock before the request is dispatched, so no handler runs under it.
    std::lock_guard lock(ctx.owner_endpoints_mutex);
    ctx.owner_endpoints.insert(c.remote_id());
  }
  return std::visit(OwnerDispatch{ctx, r.owner_key, now}, r.request);
}

ControlAnswer retire(ServeContext& ctx, PeerChannel& c, const Retire& r) {
  auto group = admission::check_retirement(r.statement);
  if (!group) return refuse(ControlRefusal::Invalid);
  // A retirement that removes somebody this host holds is never refused;
  // one that changes nothing is charged to the limits.
  const bool changed = ctx.core->update_state([&](HostState& state) {
    // Both the count of people and the number of entries are compared, and a difference in either
    // marks the retirement as a change.
    const auto before = state.people_count();
    const auto held = state.guests.size() + state.invites.size();
    state.retire_group(*group);
    return state.people_count() != before || state.guests.size() + state.invites.size() != held;
  });
  // The state is updated first, because only the result shows whether the request is free. The
  // limiter is not asked when something changed.
  if (!changed && over_limit(ctx, c, RequestLimiter::Kind::Retire)) return refuse(ControlRefusal::RateLimited);
  return Done{};
}

// One answer per kind of request, and no fallback, as for owner requests.
struct RequestDispatch {
  ServeContext& ctx;
  PeerChannel& connection;
  std::uint64_t now;

  ControlAnswer operator()(const Inspect& r) const { return inspect(ctx, connection, r, now); }
  ControlAnswer operator()(const Redeem& r) const { return redeem(ctx, connection, r, now); }
  ControlAnswer operator()(const Owner& r) const { return owner_request(ctx, connection, r, now); }
  ControlAnswer operator()(const Retire& r) const { return retire(ctx, connection, r); }
};

}  // namespace

// The clock is kept as a pointer and must outlive the context. The name is cleaned once here, and
// inspect sends it as stored.
ServeContext::ServeContext(std::shared_ptr<EngineCore> c, std::string name, Ports ports, runtime::Clock& clk)
    : core(std::move(c)),
      host_name(clean_name(name)),
      served_ports(std::move(ports)),
      clock(&clk),
      limiter(clk.now()) {}

Awaitable<Result<>> write_message(BiStream& stream, const Bytes& body, std::size_t limit) {
  // A body over the limit fails here, before any byte has been written.
  auto framed = frame(body, limit);
  if (!framed) co_return framed.error();
  auto written = co_await stream.write_all(*framed);
  if (!written) co_return written.error();
  co_return co_await stream.finish();
}

Awaitable<Result<Bytes>> read_message(BiStream& stream, std::size_t limit) {
  std::array<std::uint8_t, 2> prefix{};
  auto got = co_await stream.read_exact(prefix);
  if (!got) co_return got.error();
  // The length comes as two bytes, high byte first: 0x01 0x2C gives 256 + 44 = 300.
  const std::size_t n = (std::size_t{prefix[0]} << 8) | prefix[1];
  // Tested before the body is allocated, so a long prefix costs no memory.
  if (n > limit) co_return AmbrelError::stream("message too long");
  Bytes body(n);
  got = co_await stream.read_exact(body);
  if (!got) co_return got.error();
  co_return body;
}

ControlAnswer answer_request(ServeContext& ctx, PeerChannel& connection, const ControlRequest& request,
                             std::uint64_t now) {
  return std::visit(RequestDispatch{ctx, connection, now}, request);
}

// The deadline is one point in time shared by the steps that wait for the peer, so a slow accept
// leaves less time for the request.
Awaitable<void> handle_connection(PeerChannel& connection, ServeContext& ctx, runtime::Instant deadline) {
  auto& clock = *ctx.clock;
  auto accepted = co_await runtime::until(deadline, connection.accept_bi(), clock);
  // The outer value is empty when the deadline passed, the inner one when accepting failed.
  if (!accepted || !*accepted) co_return;
  BiStream& stream = **accepted;

  auto body = co_await runtime::until(deadline, read_message(stream, kRequestLimit), clock);
  std::optional<ControlRequest> request;
  // A timeout, a failed read and bytes that do not decode all leave the request empty and end in
  // the same close below.
  if (body && body->has_value()) request = decode_request(body->value());
  if (!request) {
    connection.close(session::kNoRequestInTime.code, session::kNoRequestInTime.reason);
    co_return;
  }
  // Invites and guests expire by wall-clock time, while the limiter uses the clock's now().
  const std::uint64_t now = unix_seconds(clock.wall_now());
  const auto answer = answer_request(ctx, connection, *request, now);
  auto written = co_await write_message(stream, encode(answer), kAnswerLimit);
  if (!written) co_return;
  // Waits for the client to close, which it does once it has decoded the answer; returning sooner
  // could let the connection end while the answer is still on its way.
  co_await runtime::until(deadline, connection.closed(), clock);
}

Awaitable<Result<ControlAnswer>> exchange(PeerChannel& connection, const ControlRequest& request) {
  auto stream = co_await connection.open_bi();
  if (!stream) co_return AmbrelError::stream("could not open a stream");
  auto written = co_await write_message(*stream, encode(request), kRequestLimit);
  if (!written) co_return written.error();
  auto body = co_await read_message(*stream, kAnswerLimit);
  if (!body) co_return body.error();
  auto answer = decode_answer(*body);
  if (!answer) co_return AmbrelError::stream("malformed message");
  connection.close(session::kDone.code, session::kDone.reason);
  // Refusals become errors here, so a caller that gets a value never finds a ControlRefusal in it.
  if (const auto* refusal = std::get_if<ControlRefusal>(&*answer)) co_return AmbrelError::refused(*refusal);
  co_return std::move(*answer);
}

Awaitable<Result<ControlAnswer>> owner_exchange(PeerChannel& connection, const Key& own_id,
                                                const Key& owner_secret_key, OwnerRequest request) {
  auto proof = admission::prove(connection, labels::kOwnerProof, owner_secret_key, own_id, {});
  if (!proof) co_return proof.error();
  Owner owner;
  // The group's public key follows the 64 proof bytes, and owner_request on the host joins the two
  // again in that order.
  std::copy(proof->begin() + 64, proof->end(), owner.owner_key.begin());
  owner.proof.assign(proof->begin(), proof->begin() + 64);
  owner.request = std::move(request);
  // Awaited here instead of handing the awaitable back, because exchange refers to a request that
  // lives only as long as this expression.
  co_return co_await exchange(connection, owner);
}

}  // namespace ambrel_core::control
