// The host's control handler and the requester's exchange over an in-memory
// connection pair, on a manual clock.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "control.hpp"
#include "coroutine_harness/coroutine_harness.hpp"
#include "invites.hpp"
#include "labels.hpp"
#include "runtime/clock.hpp"
#include "runtime/watch.hpp"

namespace ambrel_core::control {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the host's handle_connection against a requester in one process and checks each answer and
// what it changes in the host's state. Two MemConnection ends share one Shared record and hand
// each other MemStreams backed by Pipes; their waits go through Notifiers, so a write, a finish or
// a close wakes the side that waits. The fixture's request helpers make a new connection each
// time, start both sides on one io_context and drain it before they read the answer. Deadlines and
// refills follow a manual clock, which stands still until a test advances it.
Key key_of(std::uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

// Wakes every coroutine waiting on it. Waiters re-check their condition, and
// everything runs on one io_context, so nothing happens between a check and
// the wait that follows it.
struct Notifier {
  // Only the sending half is kept; each waiter subscribes for itself. The number has no meaning
  // beyond being different after each notify.
  runtime::WatchSender<std::uint64_t> changes = runtime::watch<std::uint64_t>(0).first;
  void notify() { changes.send(changes.get() + 1); }
  Awaitable<void> wait() {
    // The subscription starts here, so a notify from before the call is not seen. Callers
    // therefore test their condition first and call wait in a loop.
    auto receiver = changes.subscribe();
    co_await receiver.changed();
  }
};

struct Pipe {
  std::deque<std::uint8_t> data;
  // Set by the writing side. Bytes already in data can still be read afterwards.
  bool finished = false;
  Notifier notifier;
};

class MemStream final : public BiStream {
 public:
  // Reads come from in and writes go to out. The other end of the stream is built from the same
  // two pipes in swapped order.
  MemStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
  Awaitable<Result<>> read_exact(std::span<std::uint8_t> out) override {
    // Nothing is taken until the whole length is there, so a read that fails leaves the bytes in
    // place. A finished pipe is an error only if it holds too few bytes, and the round limit keeps
    // a test from waiting without end.
    for (int round = 0; in_->data.size() < out.size(); ++round) {
      if (in_->finished || round > 1000) co_return AmbrelError::stream("stream ended early");
      co_await in_->notifier.wait();
    }
    std::copy_n(in_->data.begin(), out.size(), out.begin());
    in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<std::ptrdiff_t>(out.size()));
    co_return Result<>{};
  }
  Awaitable<Result<>> write_all(std::span<const std::uint8_t> bytes) override {
    if (out_->finished) co_return AmbrelError::stream("stream already finished");
    out_->data.insert(out_->data.end(), bytes.begin(), bytes.end());
    out_->notifier.notify();
    co_return Result<>{};
  }
  Awaitable<Result<>> finish() override {
    out_->finished = true;
    // A reader that is still short of bytes has to be woken, or it would never learn that no more
    // will come. Only this direction ends; the other pipe stays open.
    out_->notifier.notify();
    co_return Result<>{};
  }

 private:
  std::shared_ptr<Pipe> in_, out_;
};

struct Shared {
  // Both ends export the same bytes, as the two sides of one secure session do. A proof made over
  // them on the requester's end can thus be checked on the host's end, but not on a connection
  // with other material.
  Key material{};
  bool closed = false;
  std::optional<std::pair<std::uint64_t, std::string>> close_reason;
  Notifier closed_notifier;
};

class MemConnection final : public PeerChannel {
 public:
  MemConnection(Key remote, std::shared_ptr<Shared> shared) : remote_(remote), shared_(std::move(shared)) {}
  // Not owned. connect sets it on both ends, and a stream cannot be opened nor the connection
  // closed before that.
  MemConnection* peer = nullptr;
  std::deque<std::unique_ptr<BiStream>> incoming;
  Notifier incoming_notifier;

  Key remote_id() const override { return remote_; }
  std::optional<Key> export_keying_material(std::string_view label) override {
    // Keying material exists for one label only, so a caller that asks under another label gets
    // none and cannot make a matching proof.
    if (label != labels::kSessionExporter) return std::nullopt;
    return shared_->material;
  }
  Awaitable<std::unique_ptr<BiStream>> open_bi() override {
    auto a = std::make_shared<Pipe>();
    auto b = std::make_shared<Pipe>();
    // The peer reads b and writes a, while this end reads a and writes b. The stream is queued
    // before the notify, so the woken accept_bi finds it.
    peer->incoming.push_back(std::make_unique<MemStream>(b, a));
    peer->incoming_notifier.notify();
    co_return std::make_unique<MemStream>(a, b);
  }
  Awaitable<std::unique_ptr<BiStream>> accept_bi() override {
    // The queue is looked at before the closed flag, so a stream opened before the close is still
    // handed out. After that a null pointer means that no stream will come.
    for (int round = 0; incoming.empty(); ++round) {
      if (shared_->closed || round > 1000) co_return nullptr;
      co_await incoming_notifier.wait();
    }
    auto s = std::move(incoming.front());
    incoming.pop_front();
    co_return s;
  }
  Awaitable<void> closed() override {
    // Returns at once if the connection is closed already, which matters because a notify from
    // before the wait would not be seen.
    for (int round = 0; !shared_->closed && round < 1000; ++round) co_await shared_->closed_notifier.wait();
  }
  void close(std::uint64_t code, std::string_view reason) override {
    // The first close wins: a later one from either end neither changes the recorded code and
    // reason nor wakes anyone again.
    if (shared_->closed) return;
    shared_->closed = true;
    shared_->close_reason.emplace(code, std::string(reason));
    shared_->closed_notifier.notify();
    // Both ends may be waiting in accept_bi, each on its own notifier, so both are woken to see
    // the flag.
    incoming_notifier.notify();
    peer->incoming_notifier.notify();
  }

 private:
  Key remote_;
  std::shared_ptr<Shared> shared_;
};

struct ControlFixture : coroutine_harness::RuntimeTest {
  asio::io_context& io = io_;
  runtime::ManualClock& clock = clock_;
  Key host_secret = key_of(1);
  std::shared_ptr<EngineCore> core = std::make_shared<EngineCore>(host_secret);
  // The name has padding and a U+202E direction mark on purpose; guests are expected to see "My
  // Mac". The ports are those an invite may choose from.
  ServeContext ctx{core, "  My Mac\u202e ", {22, 5900}, clock};
  Key owner_secret = key_of(2);
  Key owner_group = admission::public_key(owner_secret);
  Key device_secret = key_of(3);  // the requester's endpoint
  Key device_id = admission::public_key(device_secret);
  // Gives each connection other keying material than the one before it. The byte wraps after 255,
  // so only connections made close together are sure to differ.
  std::uint8_t next_material = 1;

  void SetUp() override {
    // The group has to be in the state before a test starts, since an owner request proved by a
    // group that is not listed is answered with NotOwner.
    core->update_state([&](HostState& s) {
      s.owner_groups = {owner_group};
      return true;
    });
  }

  std::uint64_t now() const { return unix_seconds(clock.wall_now()); }

  void drain() { RuntimeTest::run(); }

  struct Pair {
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::unique_ptr<MemConnection> host_end;
    std::unique_ptr<MemConnection> requester_end;
  };

  Pair connect(const Key& requester_id) {
    Pair p;
    p.shared->material = key_of(next_material++);
    // Each end reports the other side's id: the host's end names the requester, the requester's
    // end names the host's public key.
    p.host_end = std::make_unique<MemConnection>(requester_id, p.shared);
    p.requester_end = std::make_unique<MemConnection>(core->public_key, p.shared);
    // These raw pointers stay good when the Pair is returned, because the ends live on the heap
    // and only their unique_ptrs move.
    p.host_end->peer = p.requester_end.get();
    p.requester_end->peer = p.host_end.get();
    return p;
  }

  // One whole exchange with the host serving `serving`; the requester's side is `body`.
  Result<ControlAnswer> run(std::function<Awaitable<Result<ControlAnswer>>(PeerChannel&)> body,
                            const Key& requester_id, ServeContext& serving) {
    // The pair, the answer and body are used by coroutines that run inside drain, so they have to
    // stay in this frame until it returns.
    auto p = connect(requester_id);
    std::optional<Result<ControlAnswer>> out;
    coroutine_harness::start(io, handle_connection(*p.host_end, serving, clock.now() + 10s));
    // Named: the coroutine reads its captures from the lambda while it runs.
    auto requester = [&]() -> Awaitable<void> { out.emplace(co_await body(*p.requester_end)); };
    coroutine_harness::start(io, requester());
    drain();
    EXPECT_TRUE(out.has_value());
    // The expectation above does not stop the test, so an exchange that never finished must be
    // turned into an error before out is read.
    if (!out) return AmbrelError::stream("no answer");
    // A refusal is an answer like any other: refused and accepted requests alike end with the
    // close code 0 and "done".
    EXPECT_EQ(p.shared->close_reason, (std::pair<std::uint64_t, std::string>{0, "done"}));
    return *out;
  }
  Result<ControlAnswer> run(std::function<Awaitable<Result<ControlAnswer>>(PeerChannel&)> body,
                            const Key& requester_id) {
    return run(std::move(body), requester_id, ctx);
  }

  Result<ControlAnswer> send(ControlRequest request, const Key& requester_id) {
    // The request is captured by value, and the lambda stays alive in run's body parameter while
    // the exchange reads it.
    return run([request](PeerChannel& c) { return exchange(c, request); }, requester_id);
  }

  Result<ControlAnswer> owner(OwnerRequest request, const Key& secret) {
    // The request comes from device_id whichever secret signs it, so a test can change the signing
    // group without changing the endpoint.
    return run([&, request](PeerChannel& c) { return owner_exchange(c, device_id, secret, request); },
               device_id);
  }

  // A code's values, with an invite created for it by the owner.
  invites::CodeValues create_invite(const std::string& code, std::optional<std::uint64_t> access_for,
                                    Ports ports = {22}) {
    // One code yields several values with separate uses. The owner sends invite_secret and
    // lookup_key to the host, while a guest presents code_secret and uses invite_secret as the
    // context of the proof.
    auto values = invites::derive(code);
    auto r = owner(CreateInvite{values.invite_secret, values.lookup_key, std::move(ports), access_for},
                   owner_secret);
    EXPECT_TRUE(r) << (r ? "" : r.error().describe());
    return values;
  }

  Result<ControlAnswer> redeem(const invites::CodeValues& v, const Key& group_secret, std::string name,
                               std::optional<Key> proof_context = std::nullopt) {
    // Without an explicit context the proof is made for the invite being redeemed. Passing another
    // key gives a well-formed proof that does not match the invite.
    const Key context = proof_context.value_or(v.invite_secret);
    return run(
        [&, name](PeerChannel& c) -> Awaitable<Result<ControlAnswer>> {
          // The proof needs this connection's keying material, so it can be made only here, after
          // run has set up the connection, and not by the caller beforehand.
          auto proof = admission::prove(c, labels::kRedeemProof, group_secret, device_id, context);
          if (!proof) co_return proof.error();
          Redeem r;
          r.code_secret = v.code_secret;
          r.group_key = admission::public_key(group_secret);
          r.proof.assign(proof->begin(), proof->begin() + 64);
          r.name = name;
          co_return co_await exchange(c, r);
        },
        device_id);
  }

  std::uint64_t version() const { return core->state_version(); }
};

AmbrelError refused(ControlRefusal r) {
  return AmbrelError::refused(r);
}

TEST_F(ControlFixture, InspectFindsPendingInvitesUntilTheirDeadline) {
  auto v = create_invite("ybndrfg8ejkmcpqx", 86400);
  auto details = send(Inspect{v.code_secret}, device_id);
  ASSERT_TRUE(details);
  // The answer carries the invite's own port 22, not the host's whole list, and the name without
  // its padding and direction mark.
  EXPECT_EQ(std::get<InviteDetails>(*details), (InviteDetails{"My Mac", {22}, now() + 86400}));

  EXPECT_EQ(send(Inspect{key_of(9)}, device_id).error(), refused(ControlRefusal::NotFound));
  clock.advance(86400s);  // exactly at redeem_until
  // The deadline itself still counts as in time. One second later the answer is NotFound, the same
  // as for a code that never existed.
  EXPECT_TRUE(send(Inspect{v.code_secret}, key_of(40)));
  clock.advance(1s);
  EXPECT_EQ(send(Inspect{v.code_secret}, key_of(41)).error(), refused(ControlRefusal::NotFound));
}

// The host name is the application's text, taken as it came; what reaches a guest is UTF-8,
// which is all a guest reads.
TEST_F(ControlFixture, AHostNameThatIsNotUtf8ReachesGuestsRepaired) {
  auto v = create_invite("ybndrfg8ejkmcpqx", 86400);
  // The literal is split because a hex escape takes as many hex digits as follow it: written in
  // one piece, the c would become part of \xff.
  ServeContext serving{core, "M\xff" "c\xc3", {22}, clock};
  // The request outlives the exchange, which reads it while it runs.
  const ControlRequest inspect = Inspect{v.code_secret};
  auto details = run([&](PeerChannel& c) { return exchange(c, inspect); }, device_id, serving);
  ASSERT_TRUE(details) << details.error().describe();
  // Two bytes are invalid, the 0xff and the 0xc3 whose second byte is missing. Each becomes one
  // U+FFFD and the valid letters around them stay.
  EXPECT_EQ(std::get<InviteDetails>(*details).host_name, "M\ufffd" "c\ufffd");
}

TEST_F(ControlFixture, RedeemTurnsAnInviteIntoAGuest) {
  auto v = create_invite("ybndrfg8ejkmcpqx", 3600, {22, 5900});
  const Key guest_secret = key_of(7);
  auto r = redeem(v, guest_secret, "  Ana\u202e  ");
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(std::get<Redemption>(*r), (Redemption{{22, 5900}, now() + 3600}));
  {
    // The snapshot is held in a local because g refers into it.
    const auto state = core->state();
    const auto& g = state->guests.at(admission::public_key(guest_secret));
    EXPECT_EQ(g.name, "Ana");
    // The guest belongs to the group that made the invite, which decides later whose removal of an
    // owner group affects it.
    EXPECT_EQ(g.owner, owner_group);
    EXPECT_TRUE(state->invites.empty());
  }
  // The invite is gone after one redemption.
  EXPECT_EQ(redeem(v, key_of(8), "Bo").error(), refused(ControlRefusal::NotFound));
}

TEST_F(ControlFixture, RedeemRefusals) {
  auto v = create_invite("ybndrfg8ejkmcpqx", std::nullopt);
  // This code is only derived and never registered with the host; it serves as a source of a
  // foreign invite secret.
  auto other = invites::derive("ybndrfg8ejkmcpqy");
  // A proof made with another invite's secret.
  EXPECT_EQ(redeem(v, key_of(7), "x", other.invite_secret).error(), refused(ControlRefusal::Invalid));
  // The owner group itself: refused, the invite stays pending.
  EXPECT_EQ(redeem(v, owner_secret, "x").error(), refused(ControlRefusal::OwnGroup));
  // A 63-byte proof.
  Redeem short_proof{v.code_secret, key_of(7), Bytes(63, 1), "x"};
  EXPECT_EQ(send(short_proof, device_id).error(), refused(ControlRefusal::Invalid));
  // None of the refusals used up the invite, so its rightful guest could still redeem it.
  EXPECT_EQ(core->state()->invites.size(), 1u);
}

TEST_F(ControlFixture, CreateInviteDeadlines) {
  const auto t = now();
  create_invite("ybndrfg8ejkmcpqx", std::nullopt);
  create_invite("ybndrfg8ejkmcpqy", 86400);
  // Adding this to the current time would overflow. The access deadline is expected to stop at
  // UINT64_MAX and not to wrap round to a time long past.
  create_invite("ybndrfg8ejkmcpqo", UINT64_MAX);
  const auto state = core->state();
  const auto& inv = state->invites;
  ASSERT_EQ(inv.size(), 3u);
  // 604800 seconds are seven days, the longest time an invite waits to be redeemed. A shorter
  // access time also shortens the wait: 86400 gives one day for both, while no limit or a huge one
  // leaves the seven days.
  EXPECT_EQ(inv[0].redeem_until, t + 604800);
  EXPECT_EQ(inv[0].access_until, std::nullopt);
  EXPECT_EQ(inv[1].redeem_until, t + 86400);
  EXPECT_EQ(inv[1].access_until, t + 86400);
  EXPECT_EQ(inv[2].redeem_until, t + 604800);
  EXPECT_EQ(inv[2].access_until, UINT64_MAX);
  EXPECT_EQ(inv[0].owner, owner_group);
  EXPECT_EQ(inv[0].note_secret, invites::derive("ybndrfg8ejkmcpqx").lookup_key);
}

TEST_F(ControlFixture, OwnerRefusals) {
  auto v = invites::derive("ybndrfg8ejkmcpqx");
  // Each of these is signed correctly and fails on its content: no ports at all, port 80, which is
  // not among the host's 22 and 5900, and an access time of zero seconds.
  const struct {
    OwnerRequest request;
    ControlRefusal refusal;
  } invalid[] = {
      {CreateInvite{v.invite_secret, v.lookup_key, {}, std::nullopt}, ControlRefusal::Invalid},
      {CreateInvite{v.invite_secret, v.lookup_key, {22, 80}, std::nullopt}, ControlRefusal::Invalid},
      {CreateInvite{v.invite_secret, v.lookup_key, {22}, 0}, ControlRefusal::Invalid},
  };
  for (const auto& c : invalid) EXPECT_EQ(owner(c.request, owner_secret).error(), refused(c.refusal));
  // A valid proof by a group that is no owner group.
  EXPECT_EQ(owner(PeopleRequest{}, key_of(9)).error(), refused(ControlRefusal::NotOwner));
  // A proof made on another connection.
  auto stale = connect(device_id);
  auto proof = *admission::prove(*stale.requester_end, labels::kOwnerProof, owner_secret, device_id, {});
  // Group, signature and length are all in order here; only the keying material belongs to the
  // other connection. That is answered with NotOwner, while the 65-byte proof below is malformed
  // and answered with Invalid.
  Owner forged{owner_group, Bytes(proof.begin(), proof.begin() + 64), PeopleRequest{}};
  EXPECT_EQ(send(forged, device_id).error(), refused(ControlRefusal::NotOwner));
  EXPECT_EQ(send(Owner{owner_group, Bytes(65, 0), PeopleRequest{}}, device_id).error(),
            refused(ControlRefusal::Invalid));
  // No owner groups at all.
  core->update_state([](HostState& s) {
    s.owner_groups.clear();
    return true;
  });
  // The secret that worked in other tests fails once the list is empty, so ownership is looked up
  // at the time of each request.
  EXPECT_EQ(owner(PeopleRequest{}, owner_secret).error(), refused(ControlRefusal::NotOwner));
  EXPECT_TRUE(core->state()->invites.empty());
}

TEST_F(ControlFixture, PeopleAndRemovals) {
  auto a = create_invite("ybndrfg8ejkmcpqx", 60);
  auto b = create_invite("ybndrfg8ejkmcpqy", std::nullopt);
  ASSERT_TRUE(redeem(a, key_of(7), "Ana"));
  // The owner requests made by create_invite came from device_id, and the host remembers the
  // endpoint they came from.
  EXPECT_TRUE(ctx.owner_endpoints.contains(device_id));

  auto people = owner(PeopleRequest{}, owner_secret);
  ASSERT_TRUE(people);
  const auto& p = std::get<AmbrelPeople>(*people);
  ASSERT_EQ(p.guests.size(), 1u);
  EXPECT_EQ(p.guests[0].name, "Ana");
  EXPECT_EQ(p.guests[0].access_until, now() + 60);
  ASSERT_EQ(p.invites.size(), 1u);
  // An invite is listed under its invite secret, which is also the value RemoveInvite takes.
  EXPECT_EQ(p.invites[0].id, Bytes(b.invite_secret.begin(), b.invite_secret.end()));

  // Removing an unknown invite answers Done and publishes nothing.
  const auto v0 = version();
  EXPECT_TRUE(std::holds_alternative<Done>(*owner(RemoveInvite{key_of(99)}, owner_secret)));
  EXPECT_EQ(version(), v0);
  EXPECT_TRUE(owner(RemoveInvite{b.invite_secret}, owner_secret));
  EXPECT_GT(version(), v0);
  EXPECT_TRUE(owner(RemoveGuest{admission::public_key(key_of(7))}, owner_secret));
  auto empty = owner(PeopleRequest{}, owner_secret);
  EXPECT_EQ(std::get<AmbrelPeople>(*empty), AmbrelPeople{});

  // Expiry before listing.
  create_invite("ybndrfg8ejkmcpqo", 10);
  // The access time of 10 seconds also limits the wait for redemption. Since the deadline itself
  // still counts, 11 is the first whole second at which the invite is gone.
  clock.advance(11s);
  EXPECT_TRUE(std::get<AmbrelPeople>(*owner(PeopleRequest{}, owner_secret)).invites.empty());
}

TEST_F(ControlFixture, RetireRemovesGuestsButNeverOwners) {
  auto v = create_invite("ybndrfg8ejkmcpqx", std::nullopt);
  ASSERT_TRUE(redeem(v, key_of(7), "Ana"));
  const auto owner_statement = admission::retirement_statement(owner_secret);
  // The host accepts an owner's statement without an error but removes nothing, so the guest count
  // below has to stay at 1.
  EXPECT_TRUE(send(Retire{Bytes(owner_statement.begin(), owner_statement.end())}, device_id));
  EXPECT_EQ(core->state()->guests.size(), 1u);
  const auto guest_statement = admission::retirement_statement(key_of(7));
  EXPECT_TRUE(send(Retire{Bytes(guest_statement.begin(), guest_statement.end())}, device_id));
  EXPECT_TRUE(core->state()->guests.empty());
  auto bad = Bytes(guest_statement.begin(), guest_statement.end());
  // A statement is 32 bytes of key and 64 of signature, so byte 50 lies in the signature and the
  // key still names the same group.
  bad[50] ^= 1;
  EXPECT_EQ(send(Retire{bad}, device_id).error(), refused(ControlRefusal::Invalid));
  EXPECT_EQ(send(Retire{Bytes(95, 0)}, device_id).error(), refused(ControlRefusal::Invalid));
}

TEST_F(ControlFixture, PeerRateLimitRefillsOnTheClock) {
  const Key peer = key_of(50);
  for (int i = 0; i < 10; ++i) {
    // NotFound shows that the request was looked at. Such misses are what uses up the peer's
    // allowance of ten.
    EXPECT_EQ(send(Inspect{key_of(9)}, peer).error(), refused(ControlRefusal::NotFound)) << i;
  }
  EXPECT_EQ(send(Inspect{key_of(9)}, peer).error(), refused(ControlRefusal::RateLimited));
  // Six seconds give back a single request, not the whole ten: the next one passes and the one
  // after it is limited again.
  clock.advance(6s);
  EXPECT_EQ(send(Inspect{key_of(9)}, peer).error(), refused(ControlRefusal::NotFound));
  EXPECT_EQ(send(Inspect{key_of(9)}, peer).error(), refused(ControlRefusal::RateLimited));
  // Owner requests are not limited.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(owner(PeopleRequest{}, owner_secret)) << i;
}

TEST_F(ControlFixture, RedeemLimitIsSharedByAllPeers) {
  int limited = 0;
  // Each of the 61 requests has its own requester id, so no peer comes near its own limit. The
  // clock stands still and refills nothing, which leaves the shared limit of 60 to refuse exactly
  // the last one.
  for (std::uint8_t p = 0; p < 61; ++p) {
    Redeem r{key_of(9), key_of(10), Bytes(64, 0), "x"};
    auto out = send(r, key_of(static_cast<std::uint8_t>(100 + p)));
    if (out.error() == refused(ControlRefusal::RateLimited)) ++limited;
  }
  EXPECT_EQ(limited, 1);
}

// Throwaway ids cost nothing, so strangers can drain the shared buckets; a
// request that names what the host holds still goes through.
TEST_F(ControlFixture, DrainedLimitsStillServeRequestsNamingWhatTheHostHolds) {
  auto v = create_invite("ybndrfg8ejkmcpqx", std::nullopt);
  auto w = create_invite("ybndrfg8ejkmcpqy", std::nullopt);
  // Redeemed before the limits are drained, so that the host holds a guest whose retirement can be
  // tried at the end.
  ASSERT_TRUE(redeem(w, key_of(8), "Bo"));
  // Junk from rotating ids until every shared bucket refuses.
  const auto junk_statement = admission::retirement_statement(key_of(77));
  for (const auto& junk : {ControlRequest{Inspect{key_of(9)}}, ControlRequest{Redeem{key_of(9), key_of(10), Bytes(64, 0), "x"}},
                           ControlRequest{Retire{Bytes(junk_statement.begin(), junk_statement.end())}}}) {
    bool drained = false;
    // The ids run from 100 to 199 and then repeat, so an id sends at most two requests of a kind.
    // That is below the limit per peer, and a RateLimited answer must come from a shared bucket.
    for (int i = 0; i < 200 && !drained; ++i) {
      auto out = send(junk, key_of(static_cast<std::uint8_t>(100 + i % 100)));
      // A junk request may also be answered without an error, so out is tested before its error is
      // read.
      drained = !out && out.error() == refused(ControlRefusal::RateLimited);
    }
    ASSERT_TRUE(drained);
  }
  const Key stranger = key_of(200);
  EXPECT_TRUE(send(Inspect{v.code_secret}, stranger));
  // A wrong proof for a held invite is charged, and refused as limited.
  EXPECT_EQ(redeem(v, key_of(7), "Ana", key_of(5)).error(), refused(ControlRefusal::RateLimited));
  // The wrong proof above was refused without using up the invite, and a right proof still passes
  // although the shared bucket is empty.
  auto r = redeem(v, key_of(7), "Ana");
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_TRUE(core->state()->guests.contains(admission::public_key(key_of(7))));
  // Retiring a group the host holds goes through too.
  const auto statement = admission::retirement_statement(key_of(8));
  EXPECT_TRUE(send(Retire{Bytes(statement.begin(), statement.end())}, stranger));
  EXPECT_FALSE(core->state()->guests.contains(admission::public_key(key_of(8))));
}

// However many people a host holds, its People answer fits in one frame:
// past the bound, creating an invite is refused.
TEST_F(ControlFixture, ThePeopleAnswerFitsAtTheBound) {
  std::vector<invites::CodeValues> codes;
  const std::string alphabet = "ybndrfg8ejkmcpqxot1uwisza345h769";
  for (std::size_t n = 0; n < 1000; ++n) {
    std::string code = "ybndrfg8ejkm";
    // Writes n as four base-32 digits, lowest first, so that each round has its own code. For n =
    // 33 the digits are 1, 1, 0, 0 and the code ends in "bbyy".
    for (std::size_t k = 0, m = n; k < 4; ++k, m /= 32) code.push_back(alphabet[m % 32]);
    auto values = invites::derive(code);
    auto r = owner(CreateInvite{values.invite_secret, values.lookup_key, {22, 5900}, std::nullopt}, owner_secret);
    if (!r) {
      // The bound is reported as Invalid. Any other refusal, such as a rate limit, would mean that
      // the loop ended for the wrong reason.
      EXPECT_EQ(r.error(), refused(ControlRefusal::Invalid));
      break;
    }
    codes.push_back(values);
  }
  ASSERT_GT(codes.size(), 100u);
  // Fewer than 1000 codes prove that the loop was ended by a refusal and did not simply run out of
  // rounds.
  ASSERT_LT(codes.size(), 1000u);
  // Every invite redeemed under a name of 64 four-byte characters.
  std::string longest;
  for (int i = 0; i < 64; ++i) longest += "\U0001F600";
  for (std::size_t i = 0; i < codes.size(); ++i) {
    // Each guest needs its own group secret, here the index in the first two bytes. A group that
    // redeemed twice would hold a single grant, and the count below would fall short.
    Key group{};
    group[0] = static_cast<std::uint8_t>(i);
    group[1] = static_cast<std::uint8_t>(i >> 8);
    group[2] = 0x5a;
    ASSERT_TRUE(redeem(codes[i], group, longest)) << i;
  }
  auto people = owner(PeopleRequest{}, owner_secret);
  // The answer has travelled through the framing of a real exchange, so one that was too long
  // would come back as an error here.
  ASSERT_TRUE(people) << people.error().describe();
  EXPECT_EQ(std::get<AmbrelPeople>(*people).guests.size(), codes.size());
  EXPECT_EQ(std::get<AmbrelPeople>(*people).guests[0].name, longest);
}

// A guest set aside (its owner group gone) who then redeems another owner's
// invite holds one grant, the newer one, also after a restart.
TEST_F(ControlFixture, ASetAsideGuestWhoRedeemsAgainKeepsTheNewerGrant) {
  auto v = create_invite("ybndrfg8ejkmcpqx", std::nullopt, {22});
  const Key guest_secret = key_of(7);
  const Key guest = admission::public_key(guest_secret);
  ASSERT_TRUE(redeem(v, guest_secret, "Ana"));
  const Key second_secret = key_of(4);
  const Key second_owner = admission::public_key(second_secret);
  core->update_state([&](HostState& s) {
    // Going through set_owner_groups is essential: it moves the guests of a group that is no
    // longer listed to unowned_guests, while other tests assign the list directly.
    set_owner_groups(s, {second_owner});
    return true;
  });
  ASSERT_TRUE(core->state()->unowned_guests.contains(guest));
  auto values = invites::derive("ybndrfg8ejkmcpqy");
  // The create_invite helper signs with the first owner's secret, so the second owner's request is
  // sent directly.
  ASSERT_TRUE(owner(CreateInvite{values.invite_secret, values.lookup_key, {5900}, std::nullopt}, second_secret));
  ASSERT_TRUE(redeem(values, guest_secret, "Ana"));
  const Bytes kept = encode_kept(*core->state());

  HostState restarted;
  // The owners are set before the kept list is restored, so the restored guest meets an owner
  // group already in force.
  set_owner_groups(restarted, {second_owner});
  ASSERT_TRUE(restore_kept(restarted, kept));
  const auto admitted = restarted.admission(guest, now());
  ASSERT_TRUE(admitted.has_value());
  // Only the new port is granted. The earlier 22 must neither replace it nor be added to it.
  EXPECT_EQ(admitted->ports, (Ports{5900}));
  EXPECT_EQ(restarted.guests.at(guest).owner, second_owner);
}

TEST_F(ControlFixture, SilentOrMalformedRequestersAreClosed) {
  // Opens a stream and sends nothing: closed at the deadline.
  {
    auto p = connect(device_id);
    coroutine_harness::start(io, handle_connection(*p.host_end, ctx, clock.now() + 10s));
    std::unique_ptr<BiStream> stream;
    auto requester = [&]() -> Awaitable<void> { stream = co_await p.requester_end->open_bi(); };
    coroutine_harness::start(io, requester());
    drain();
    EXPECT_FALSE(p.shared->closed);
    // Nine seconds in, the host still waits; the tenth reaches the deadline exactly. The two steps
    // show that the close comes neither early nor late.
    clock.advance(9s);
    drain();
    EXPECT_FALSE(p.shared->closed);
    clock.advance(1s);
    drain();
    EXPECT_EQ(p.shared->close_reason, (std::pair<std::uint64_t, std::string>{3, "no request in time"}));
  }
  // A frame that is no request, and one over the limit.
  for (const Bytes& frame_bytes : {Bytes{0, 1, 9}, Bytes{0x10, 0x01}}) {
    // The first two bytes give the length of the body, high byte first. {0, 1, 9} holds one byte
    // that is no request; {0x10, 0x01} announces 4097, one more than the request limit of 4096.
    auto p = connect(device_id);
    coroutine_harness::start(io, handle_connection(*p.host_end, ctx, clock.now() + 10s));
    auto requester = [&]() -> Awaitable<void> {
      auto s = co_await p.requester_end->open_bi();
      co_await s->write_all(frame_bytes);
      co_await s->finish();
    };
    coroutine_harness::start(io, requester());
    drain();
    // The clock has not moved, so the host closes as soon as it has read the bad frame, though
    // with the same code and text as after a missed deadline.
    EXPECT_EQ(p.shared->close_reason, (std::pair<std::uint64_t, std::string>{3, "no request in time"}));
  }
  // No stream at all: released at the deadline without a close code.
  auto p = connect(device_id);
  bool ended = false;
  auto host = [&]() -> Awaitable<void> {
    co_await handle_connection(*p.host_end, ctx, clock.now() + 10s);
    ended = true;
  };
  coroutine_harness::start(io, host());
  drain();
  EXPECT_FALSE(ended);
  clock.advance(10s);
  drain();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(p.shared->close_reason);
}

TEST_F(ControlFixture, FramingLimitsOnTheStream) {
  auto a = std::make_shared<Pipe>();
  auto b = std::make_shared<Pipe>();
  // The writer's out and the reader's in are the same pipe b, so what one writes the other reads.
  MemStream writer(a, b);
  MemStream reader(b, a);
  std::optional<Result<>> wrote_over;
  std::optional<Result<Bytes>> read_back;
  // Writing and reading can share one coroutine because a write to a Pipe never waits for the
  // reader.
  auto writes_then_reads = [&]() -> Awaitable<void> {
    // One byte over the limit has to be refused before anything reaches the pipe; leftover bytes
    // would spoil the message that is read back next. The 4096 bytes after it show that the limit
    // itself is allowed.
    wrote_over.emplace(co_await write_message(writer, Bytes(4097), kRequestLimit));
    co_await write_message(writer, Bytes(4096, 7), kRequestLimit);
    read_back.emplace(co_await read_message(reader, kRequestLimit));
  };
  coroutine_harness::start(io, writes_then_reads());
  drain();
  ASSERT_TRUE(wrote_over && read_back);
  EXPECT_EQ(wrote_over->error(), AmbrelError::stream("message too long"));
  ASSERT_TRUE(*read_back);
  EXPECT_EQ(read_back->value(), Bytes(4096, 7));
}

}  // namespace
}  // namespace ambrel_core::control
