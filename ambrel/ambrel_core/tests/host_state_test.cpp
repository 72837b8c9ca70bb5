/*
 * Exercises the state a host holds about its owners, guests and invites, and the limiters on
 * incoming requests. Times are plain numbers or time points handed in by each test, so no clock
 * runs and boundaries can be hit exactly. People whose owner group is absent are set aside: they
 * vanish from guests and invites but still count in people_count() and are still written by
 * encode_kept(). The owner groups themselves are not part of the kept list, so a restored state
 * shows its people once set_owner_groups() or a direct assignment has named their owners.
 */
#include <gtest/gtest.h>

#include "host_state.hpp"

namespace ambrel_core {
namespace {

using namespace std::chrono_literals;

// Fills the whole key with one byte, so different bytes give different keys and encoded keys are
// easy to spot.
Key key_of(std::uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

const Key kOwner = key_of(1);
const Key kOtherOwner = key_of(2);

// Without until the guest's access has no end.
Guest guest_of(const Key& owner, std::optional<std::uint64_t> until = std::nullopt) {
  return Guest{"Ana", {22, 5900}, until, owner, 42};
}

// The last key is the id plus 100, so invite 20 carries key 120, apart from the owner and guest
// keys used here. An id above 155 would wrap around.
Invite invite_of(std::uint8_t id, const Key& owner, std::uint64_t redeem_until = 100) {
  return Invite{key_of(id),   {22},  redeem_until,
                std::nullopt, owner, key_of(static_cast<std::uint8_t>(id + 100))};
}

// Four people under one owner: guest 10 whose access ends at 50, guest 11 without an end, and two
// invites redeemable until 100. The people counts in later tests start from these four.
HostState sample_state() {
  HostState s;
  s.owner_groups = {kOwner};
  s.guests[key_of(10)] = guest_of(kOwner, 50);
  s.guests[key_of(11)] = guest_of(kOwner);
  s.invites = {invite_of(20, kOwner), invite_of(21, kOwner)};
  return s;
}

TEST(HostStateTest, ExpiryBoundaries) {
  auto s = sample_state();
  // Gives this invite the same limit as guest 10, so expire(50) shows the two boundaries side by
  // side; the other invite keeps 100 and outlives every call.
  s.invites[0].redeem_until = 50;
  s.expire(49);
  EXPECT_EQ(s.guests.size(), 2u);
  s.expire(50);  // access_until == now ends access; redeem_until == now still redeemable
  EXPECT_EQ(s.guests.count(key_of(10)), 0u);
  EXPECT_EQ(s.guests.count(key_of(11)), 1u);  // no end: never expires
  EXPECT_EQ(s.invites.size(), 2u);
  s.expire(51);
  ASSERT_EQ(s.invites.size(), 1u);
  EXPECT_EQ(s.invites[0].id, key_of(21));
}

TEST(HostStateTest, AdmissionOfOwnersAndGuests) {
  auto s = sample_state();
  auto owner = s.admission(kOwner, 0);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->kind, Admission::Kind::Owner);
  auto guest = s.admission(key_of(10), 49);
  ASSERT_TRUE(guest);
  EXPECT_EQ(guest->kind, Admission::Kind::Guest);
  EXPECT_EQ(guest->ports, (Ports{22, 5900}));
  // expire() was not called, so admission compares the end of access with the time itself.
  EXPECT_FALSE(s.admission(key_of(10), 50));
  EXPECT_FALSE(s.admission(key_of(99), 0));
}

// One zero is the guest count, the other the invite count.
TEST(HostStateTest, EmptyKeptListIsTwoZeroBytes) {
  EXPECT_EQ(encode_kept(HostState{}), (Bytes{0, 0}));
}

TEST(HostStateTest, KeptListRoundTrip) {
  auto s = sample_state();
  // The largest 64-bit value must survive the encoding, not be taken for an absent end.
  s.invites[1].access_until = UINT64_MAX;
  const auto kept = encode_kept(s);
  HostState restored;
  restored.owner_groups = {kOwner};
  ASSERT_TRUE(restore_kept(restored, kept));
  EXPECT_EQ(restored.guests, s.guests);
  EXPECT_EQ(restored.invites, s.invites);
  // Bytes after the last invite are ignored.
  auto longer = kept;
  longer.push_back(0xee);
  HostState again;
  again.owner_groups = {kOwner};
  ASSERT_TRUE(restore_kept(again, longer));
  EXPECT_EQ(again.guests, s.guests);
}

TEST(HostStateTest, KeptListGuestLayout) {
  HostState s;
  s.owner_groups = {kOwner};
  s.guests[key_of(10)] = Guest{"A", {300}, std::nullopt, kOwner, 5};
  const auto kept = encode_kept(s);
  Bytes expected{1};
  expected.insert(expected.end(), 32, 10);
  // After the guest count and the 32 key bytes come the name length and name, then the port count
  // and port. Port 300 is 2 * 128 + 44, written low seven bits first: 44 with the continuation bit
  // is 0xac, then 0x02. The closing 0 says there is no access_until.
  expected.insert(expected.end(), {1, 'A', 1, 0xac, 0x02, 0});
  expected.insert(expected.end(), 32, 1);
  // Tag 1 announces the optional last field, 5 is its value, and the final 0 is the invite count.
  expected.insert(expected.end(), {1, 5, 0});
  EXPECT_EQ(kept, expected);
}

TEST(HostStateTest, LaterGuestWithSameKeyWins) {
  HostState s;
  s.owner_groups = {kOwner};
  s.guests[key_of(10)] = Guest{"first", {22}, std::nullopt, kOwner, std::nullopt};
  auto kept = encode_kept(s);
  // Duplicate the guest entry with another name.
  Bytes twice{2};
  // Cuts off the guest count in front and the invite count at the end, one byte each, leaving the
  // bare guest entry.
  Bytes entry(kept.begin() + 1, kept.end() - 1);
  twice.insert(twice.end(), entry.begin(), entry.end());
  // Offset 32 holds the name length, so the name begins at 33; overwriting two letters keeps the
  // length valid and turns "first" into "FIrst".
  entry[33 + 0] = 'F';
  entry[33 + 1] = 'I';
  twice.insert(twice.end(), entry.begin(), entry.end());
  twice.push_back(0);
  HostState r;
  r.owner_groups = {kOwner};
  ASSERT_TRUE(restore_kept(r, twice));
  ASSERT_EQ(r.guests.size(), 1u);
  EXPECT_EQ(r.guests.at(key_of(10)).name, "FIrst");
}

TEST(HostStateTest, MalformedKeptListKeepsThePeopleHeld) {
  const auto good = encode_kept(sample_state());
  // Read as a base-128 number like the port in the layout test, the last row needs 70 bits, more
  // than a 64-bit count can hold.
  const std::vector<Bytes> bad = {
      {},
      Bytes(good.begin(), good.end() - 1),  // last byte missing
      {1},                                  // a guest announced, none there
      {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
  };
  for (const auto& b : bad) {
    auto s = sample_state();
    EXPECT_FALSE(restore_kept(s, b)) << b.size();
    // The whole maps and lists are compared, so a restore that fails halfway must not have
    // replaced or added anyone.
    EXPECT_EQ(s.guests, sample_state().guests);
    EXPECT_EQ(s.invites, sample_state().invites);
  }
  // A tag byte other than 0 or 1.
  HostState one;
  // An empty name and no ports make the tag's position fixed: guest count 1, key 32, name length 1
  // and port count 1 put it at index 35.
  one.guests[key_of(10)] = Guest{"", {}, std::nullopt, kOwner, std::nullopt};
  auto tagged = encode_kept(one);
  tagged[1 + 32 + 1 + 1] = 2;  // access_until tag
  auto s = sample_state();
  EXPECT_FALSE(restore_kept(s, tagged));
  EXPECT_EQ(s.guests.size(), 2u);
}

TEST(HostStateTest, MissingOwnerSetsPeopleAsideWithoutLosingThem) {
  auto s = sample_state();
  s.invites.push_back(invite_of(22, kOtherOwner));
  s.guests[key_of(12)] = guest_of(kOtherOwner);
  // Six people are now active: two guests and two invites of the first owner, and one of each of
  // the other.
  s.owner_groups.insert(kOtherOwner);

  // The owner set comes back empty for a while: nobody is admitted, listed
  // or published, but the kept list still holds everyone.
  set_owner_groups(s, {});
  EXPECT_TRUE(s.guests.empty());
  EXPECT_TRUE(s.invites.empty());
  EXPECT_FALSE(s.admission(key_of(11), 0));
  HostState probe;
  // Both owners are named here, so everyone the encoding still holds becomes visible and can be
  // counted.
  probe.owner_groups = {kOwner, kOtherOwner};
  ASSERT_TRUE(restore_kept(probe, encode_kept(s)));
  EXPECT_EQ(probe.guests.size(), 3u);
  EXPECT_EQ(probe.invites.size(), 3u);

  // An incomplete set: only the first owner's people come back.
  set_owner_groups(s, {kOwner});
  EXPECT_EQ(s.guests.size(), 2u);
  EXPECT_EQ(s.invites.size(), 2u);
  EXPECT_EQ(s.people_count(), 6u);

  // The full set again: everyone is back.
  set_owner_groups(s, {kOwner, kOtherOwner});
  EXPECT_EQ(s.guests.size(), 3u);
  EXPECT_EQ(s.invites.size(), 3u);
  EXPECT_EQ(s.people_count(), 6u);
}

TEST(HostStateTest, RestoreBeforeOwnerGroupsKeepsEveryone) {
  const auto kept = encode_kept(sample_state());
  HostState s;
  ASSERT_TRUE(restore_kept(s, kept));
  EXPECT_TRUE(s.guests.empty());
  // Everyone is set aside at this point, yet the encoding is as long as the original.
  EXPECT_EQ(encode_kept(s).size(), kept.size());
  set_owner_groups(s, {kOwner});
  EXPECT_EQ(s.guests, sample_state().guests);
  EXPECT_EQ(s.invites, sample_state().invites);
}

TEST(HostStateTest, GuestThatBecomesAnOwnerIsDropped) {
  auto s = sample_state();
  set_owner_groups(s, {kOwner, key_of(11)});
  EXPECT_EQ(s.guests.count(key_of(11)), 0u);
  // The guest whose key became an owner group is erased, not set aside, so four people become
  // three.
  EXPECT_EQ(s.people_count(), 3u);
}

TEST(HostStateTest, RetiringAGroupErasesWhatItOwned) {
  auto s = sample_state();
  s.guests[key_of(12)] = guest_of(kOtherOwner);
  s.invites.push_back(invite_of(22, kOtherOwner));
  s.prune_unowned();  // kOtherOwner is no owner group: its people are set aside
  EXPECT_EQ(s.people_count(), 6u);
  s.retire_group(kOtherOwner);
  // The retired group owned one guest and one invite, which takes the six down to four.
  EXPECT_EQ(s.people_count(), 4u);
  s.retire_group(kOwner);  // an owner group: nothing changes
  EXPECT_EQ(s.people_count(), 4u);
  s.retire_group(key_of(10));  // a guest group
  EXPECT_EQ(s.guests.count(key_of(10)), 0u);
}

TEST(HostStateTest, FindInviteTakesTheLastMatch) {
  auto s = sample_state();
  s.invites.push_back(invite_of(20, kOwner, 777));
  auto found = s.find_invite(key_of(20));
  ASSERT_TRUE(found);
  // The invites with id 20 sit at indexes 0 and 2; the limit of 777 identifies the later one.
  EXPECT_EQ(s.invites[*found].redeem_until, 777u);
  EXPECT_EQ(s.find_invite(key_of(21)), 1u);
  EXPECT_FALSE(s.find_invite(key_of(99)));
}

TEST(TokenBucketTest, RateIsCapacityAndRefillIsContinuous) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  TokenBucket b(30, t0);
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(b.take(t0)) << i;
  EXPECT_FALSE(b.take(t0));
  EXPECT_FALSE(b.take(t0 + 1999ms));
  // The refused takes before this cost nothing: the time they saw pass still counts towards this
  // token.
  EXPECT_TRUE(b.take(t0 + 2s));  // 30 per minute: one every 2 seconds
  EXPECT_FALSE(b.take(t0 + 2s));
  // The bucket was emptied at 2 s and needs 60 s for 30 tokens, so it is full at 62 s and still
  // half a token short at 61 s.
  EXPECT_FALSE(b.full_at(t0 + 61s));
  EXPECT_TRUE(b.full_at(t0 + 62s));
  // Never more than the capacity, however long the wait.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(b.take(t0 + 3600s));
  EXPECT_FALSE(b.take(t0 + 3600s));
}

TEST(RequestLimiterTest, PerPeerAndPerKindLimits) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  RequestLimiter limiter(t0);
  const Key peer = key_of(1);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.admit(peer, RequestLimiter::Kind::Inspect, t0)) << i;
  // One second refills a sixth of a token, which is not enough.
  EXPECT_FALSE(limiter.admit(peer, RequestLimiter::Kind::Inspect, t0 + 1s));
  EXPECT_TRUE(limiter.admit(peer, RequestLimiter::Kind::Inspect, t0 + 7s));  // one token per 6 s

  // All peers together: 60 redemptions, then rate limited.
  int admitted = 0;
  // Ten fresh peers make ten attempts each, 100 in all, of which the limit shared by the kind lets
  // 60 through.
  for (std::uint8_t p = 10; p < 20; ++p) {
    for (int i = 0; i < 10; ++i) admitted += limiter.admit(key_of(p), RequestLimiter::Kind::Redeem, t0);
  }
  EXPECT_EQ(admitted, 60);
  // A refused peer request does not touch the kind's limiter.
  EXPECT_TRUE(limiter.admit(key_of(30), RequestLimiter::Kind::Retire, t0));
}

TEST(RequestLimiterTest, SweepRemovesFullBucketsAtTheThreshold) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  RequestLimiter limiter(t0);
  for (std::size_t i = 0; i < RequestLimiter::kSweepAt; ++i) {
    Key k{};
    // Two bytes of the index keep the keys distinct beyond 256 peers.
    k[0] = static_cast<std::uint8_t>(i);
    k[1] = static_cast<std::uint8_t>(i >> 8);
    // The result is ignored, since this test is about the size of the table.
    limiter.admit(k, RequestLimiter::Kind::Inspect, t0);
  }
  EXPECT_EQ(limiter.peer_count(), RequestLimiter::kSweepAt);
  // Not yet refilled: nothing is swept and the table grows.
  limiter.admit(key_of(0xfe), RequestLimiter::Kind::Inspect, t0 + 1s);
  EXPECT_EQ(limiter.peer_count(), RequestLimiter::kSweepAt + 1);
  // After six seconds every bucket is full again and the sweep empties the table.
  limiter.admit(key_of(0xfd), RequestLimiter::Kind::Inspect, t0 + 8s);
  // The bucket used at 1 s is full at 7 s, so at 8 s it goes with the others, and the one entry
  // left is the peer that just asked.
  EXPECT_EQ(limiter.peer_count(), 1u);
}

TEST(HostStateTest, SaturatingAdd) {
  // Plain unsigned addition would wrap around to 3 here.
  EXPECT_EQ(saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(saturating_add(1, 2), 3u);
}

}  // namespace
}  // namespace ambrel_core
