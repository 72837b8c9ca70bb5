/*
 * Keeps a host's people consistent as owner groups change, time passes and keys are granted or
 * removed, and writes and reads them as one byte list. Guests and invites each live in a held and
 * a set-aside container; prune_unowned moves them between the two according to owner_groups, so a
 * change of that set goes through set_owner_groups. Loading decodes the whole list first, then
 * replaces the people and sorts them the same way. The limiters at the end are separate: they lock
 * for themselves, while HostState has no lock, so its callers must serialise access.
 */
#include "host_state.hpp"

#include <algorithm>
#include <cstring>

#include "crypto/blake3.hpp"
#include "crypto/random.hpp"
#include "names.hpp"
#include "wire.hpp"

namespace ambrel_core {
namespace {

// A guest without access_until never expires. The bound is exclusive here and inclusive for
// invites: at now = 100, access_until 100 has run out but redeem_until 100 has not.
bool expired_guest(const Guest& g, std::uint64_t now) {
  return g.access_until && *g.access_until <= now;
}
bool expired_invite(const Invite& i, std::uint64_t now) {
  return i.redeem_until < now;
}

// 1 when the keys are equal, 0 otherwise, without branching on their bytes.
std::size_t equal_mask(const Key& a, const Key& b) {
  unsigned diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
  // diff is 0 to 255. Only 0 wraps at the subtraction, to all ones, which leaves bit 8 set and
  // gives 1; 1 to 255 become 0 to 254, and the shift gives 0.
  return static_cast<std::size_t>(((diff - 1u) >> 8) & 1u);
}

// decode_kept reads these fields back in this order, so both must change together.
void write_guest(wire::MessageWriter& w, const Key& key, const Guest& g) {
  w.key(key);
  w.text(g.name);
  w.ports(g.ports);
  w.optional_u64(g.access_until);
  w.key(g.owner);
  w.optional_u64(g.last_connected);
}

void write_invite(wire::MessageWriter& w, const Invite& i) {
  w.key(i.id);
  w.ports(i.ports);
  w.varint(i.redeem_until);
  w.optional_u64(i.access_until);
  w.key(i.owner);
  w.key(i.note_secret);
}

// Bounds only the memory reserved ahead from a stored count; longer lists still load.
constexpr std::size_t kReserveCap = 7281;

std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

std::size_t ports_size(const Ports& ports) {
  std::size_t n = varint_size(ports.size());
  for (auto p : ports) n += varint_size(p);
  return n;
}

// Largest encodings in a People answer: the answer's case and two counts;
// a 64-bit value; a guest's key; a name of the most characters of the
// longest UTF-8 form.
constexpr std::size_t kAnswerHead = 1 + 2 * 10;
constexpr std::size_t kLongest = 10;
constexpr std::size_t kKeyField = 1 + 32;
constexpr std::size_t kLongestName = kNameLimit * 4;

// With a 5-byte name and port 443 alone: 33 + (1 + 5) + (1 + 2) + 22 = 64 bytes, both times taken
// at their longest.
std::size_t listed_guest(std::size_t name_bytes, const Ports& ports) {
  return kKeyField + varint_size(name_bytes) + name_bytes + ports_size(ports) + 2 * (1 + kLongest);
}

std::size_t listed_invite(const Ports& ports) {
  return std::max(listed_guest(kLongestName, ports), kKeyField + ports_size(ports) + kLongest);
}

}  // namespace

std::size_t KeyHash::operator()(const Key& k) const noexcept {
  static const auto secret = crypto::random_array<crypto::kBlake3KeySize>();
  const auto h = crypto::blake3_keyed(secret, k);
  std::size_t out;
  std::memcpy(&out, h.data(), sizeof out);
  return out;
}

void HostState::grant(const Key& key, Guest guest) {
  unowned_guests.erase(key);
  guests.insert_or_assign(key, std::move(guest));
}

bool HostState::has_room_for_invite(const Ports& ports) const {
  std::size_t need = kAnswerHead + listed_invite(ports);
  for (const auto* map : {&guests, &unowned_guests}) {
    for (const auto& [key, g] : *map) need += listed_guest(g.name.size(), g.ports);
  }
  for (const auto* list : {&invites, &unowned_invites}) {
    for (const auto& i : *list) need += listed_invite(i.ports);
  }
  return need <= kPeopleRoom;
}

void HostState::expire(std::uint64_t now) {
  for (auto* map : {&guests, &unowned_guests}) {
    std::erase_if(*map, [&](const auto& entry) { return expired_guest(entry.second, now); });
  }
  for (auto* list : {&invites, &unowned_invites}) {
    std::erase_if(*list, [&](const Invite& i) { return expired_invite(i, now); });
  }
}

void HostState::prune_unowned() {
  // Everything goes through one pass: set-aside people whose owner is back
  // return, held people whose owner is gone are set aside.
  GuestMap all_guests = std::move(unowned_guests);
  // Held entries are merged second so that they win over a set-aside entry with the same key.
  for (auto& [key, guest] : guests) all_guests.insert_or_assign(key, std::move(guest));
  guests.clear();
  unowned_guests.clear();
  for (auto& [key, guest] : all_guests) {
    if (owner_groups.contains(key)) continue;  // a guest that became an owner
    auto& target = owner_groups.contains(guest.owner) ? guests : unowned_guests;
    target.emplace(key, std::move(guest));
  }

  std::vector<Invite> held;
  std::vector<Invite> aside;
  // Keep list order among the pending invites: the set-aside ones that come
  // back are appended after those that stayed.
  for (auto* list : {&invites, &unowned_invites}) {
    for (auto& i : *list) (owner_groups.contains(i.owner) ? held : aside).push_back(std::move(i));
  }
  invites = std::move(held);
  unowned_invites = std::move(aside);
}

std::optional<Admission> HostState::admission(const Key& group, std::uint64_t now) const {
  if (owner_groups.contains(group)) return Admission{Admission::Kind::Owner, std::nullopt, {}};
  auto it = guests.find(group);
  if (it == guests.end()) return std::nullopt;
  // Checked here too, so that a guest is refused from that second on even if expire has not run
  // yet.
  if (it->second.access_until && now >= *it->second.access_until) return std::nullopt;
  return Admission{Admission::Kind::Guest, it->second.access_until, it->second.ports};
}

// Only the set-aside containers are searched by owner, which relies on set_owner_groups having
// dropped the group, and so set its people aside, beforehand.
void HostState::retire_group(const Key& group) {
  if (owner_groups.contains(group)) return;
  guests.erase(group);
  unowned_guests.erase(group);
  // A retired group owns nothing any more.
  std::erase_if(unowned_guests, [&](const auto& e) { return e.second.owner == group; });
  std::erase_if(unowned_invites, [&](const Invite& i) { return i.owner == group; });
  prune_unowned();
}

bool HostState::remove_guest(const Key& key) {
  // Both erases run before the ||, which would otherwise skip the second one after a hit.
  const bool a = guests.erase(key) > 0;
  const bool b = unowned_guests.erase(key) > 0;
  return a || b;
}

bool HostState::remove_invite(const Key& id) {
  const auto a = std::erase_if(invites, [&](const Invite& i) { return i.id == id; });
  const auto b = std::erase_if(unowned_invites, [&](const Invite& i) { return i.id == id; });
  return a + b > 0;
}

std::optional<std::size_t> HostState::find_invite(const Key& secret) const {
  std::size_t found = 0;
  std::size_t any = 0;
  for (std::size_t i = 0; i < invites.size(); ++i) {
    // A match makes m - 1 zero and 0 - m all ones, so i replaces found; otherwise found is kept.
    // Ids matching at 1 and 3 give 3.
    const std::size_t m = equal_mask(invites[i].id, secret);
    // found = m ? i : found, without a branch on m.
    found = (found & (m - 1)) | (i & (0 - m));
    // found is 0 both for no match and for a match at index 0; any tells them apart.
    any |= m;
  }
  if (any == 0) return std::nullopt;
  return found;
}

// Held and set-aside people are written as one list without a mark; restore_kept works out the
// split again from the owner groups.
Bytes encode_kept(const HostState& state) {
  wire::MessageWriter w;
  w.varint(state.guests.size() + state.unowned_guests.size());
  for (const auto* map : {&state.guests, &state.unowned_guests}) {
    for (const auto& [key, guest] : *map) write_guest(w, key, guest);
  }
  w.varint(state.invites.size() + state.unowned_invites.size());
  for (const auto* list : {&state.invites, &state.unowned_invites}) {
    for (const auto& i : *list) write_invite(w, i);
  }
  return w.take();
}

std::optional<KeptPeople> decode_kept(std::span<const std::uint8_t> bytes) {
  try {
    wire::MessageReader r(bytes);
    KeptPeople out;
    const auto guests = r.u64();
    out.guests.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(guests, kReserveCap)));
    for (std::uint64_t n = 0; n < guests; ++n) {
      const Key key = r.key();
      Guest g;
      g.name = r.text();
      g.ports = r.ports();
      g.access_until = r.optional_u64();
      g.owner = r.key();
      g.last_connected = r.optional_u64();
      out.guests.insert_or_assign(key, std::move(g));
    }
    // The 99 bytes are three 32-byte keys and one byte each for an empty port list, a small
    // redeem_until and an absent access_until.
    const auto invites = r.u64();
    // An invite takes at least 99 bytes.
    out.invites.reserve(r.reserve_hint(invites, 99, kReserveCap));
    for (std::uint64_t n = 0; n < invites; ++n) {
      Invite i;
      i.id = r.key();
      i.ports = r.ports();
      i.redeem_until = r.u64();
      i.access_until = r.optional_u64();
      i.owner = r.key();
      i.note_secret = r.key();
      out.invites.push_back(std::move(i));
    }
    return out;
  } catch (const wire::Malformed&) {
    return std::nullopt;
  }
}

bool restore_kept(HostState& state, std::span<const std::uint8_t> kept) {
  auto decoded = decode_kept(kept);
  if (!decoded) return false;
  state.guests = std::move(decoded->guests);
  state.invites = std::move(decoded->invites);
  // Cleared before the pruning, which would otherwise merge people from the old state into the
  // loaded ones.
  state.unowned_guests.clear();
  state.unowned_invites.clear();
  state.prune_unowned();
  return true;
}

void set_owner_groups(HostState& state, KeySet groups) {
  state.owner_groups = std::move(groups);
  state.prune_unowned();
}

double TokenBucket::refilled(Instant now) const {
  // Needs mutex_ held. At rate 10 an empty bucket gains 10 / 60 per second, so one token after 6
  // seconds; a reading before last_ adds nothing.
  const double seconds = std::chrono::duration<double>(now - last_).count();
  return std::min(rate_, tokens_ + std::max(0.0, seconds) * rate_ / 60.0);
}

bool TokenBucket::take(Instant now) {
  std::lock_guard lock(mutex_);
  tokens_ = refilled(now);
  // Never moves back, or an earlier reading would let the same seconds be credited twice.
  last_ = std::max(last_, now);
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return true;
  }
  return false;
}

bool TokenBucket::full_at(Instant now) const {
  std::lock_guard lock(mutex_);
  return refilled(now) >= rate_;
}

bool RequestLimiter::admit(const Key& peer, Kind kind, Instant now) {
  std::lock_guard lock(mutex_);
  if (peers_.size() >= kSweepAt) {
    // A full bucket can go without loss, as a returning peer gets a new full one. The map can
    // still grow past kSweepAt while buckets are not full.
    std::erase_if(peers_, [&](const auto& e) { return e.second->full_at(now); });
  }
  auto it = peers_.find(peer);
  if (it == peers_.end()) it = peers_.emplace(peer, std::make_unique<TokenBucket>(kPeerRate, now)).first;
  // The peer's own token goes first, so a peer over its limit uses up nothing shared; a refusal by
  // the shared bucket still costs the peer its token.
  if (!it->second->take(now)) return false;
  switch (kind) {
    case Kind::Inspect:
      return inspect_.take(now);
    case Kind::Redeem:
      return redeem_.take(now);
    case Kind::Retire:
      return retire_.take(now);
  }
  return false;
}

std::size_t RequestLimiter::peer_count() const {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace ambrel_core
