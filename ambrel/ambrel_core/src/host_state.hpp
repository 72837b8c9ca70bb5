// A host's people (owner groups, guests, pending invites), the rules that
// keep them consistent, the kept guest list and the request limiters.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "records.hpp"

namespace ambrel_core {

/// The hash of tables keyed by peers' keys: keyed with a secret drawn once
/// per process, so that nobody can choose keys that fall into one bucket.
struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept;
};

struct Guest {
  std::string name;
  Ports ports;
  std::optional<std::uint64_t> access_until;
  Key owner{};
  std::optional<std::uint64_t> last_connected;
  bool operator==(const Guest&) const = default;
};

struct Invite {
  Key id{};
  Ports ports;
  std::uint64_t redeem_until = 0;
  std::optional<std::uint64_t> access_until;
  Key owner{};
  Key note_secret{};
  bool operator==(const Invite&) const = default;
};

using GuestMap = std::unordered_map<Key, Guest, KeyHash>;
using KeySet = std::unordered_set<Key, KeyHash>;

/// Result of looking up a group for a session.
struct Admission {
  enum class Kind { Owner, Guest } kind = Kind::Owner;
  std::optional<std::uint64_t> access_until;
  Ports ports;
};

struct HostState {
  GuestMap guests;
  std::vector<Invite> invites;
  KeySet owner_groups;

  // Guests and invites whose owner group is not among `owner_groups` now.
  // They are neither admitted, listed nor published, but they stay in the
  // kept guest list and come back when their owner group does: an owner set
  // that is empty or missing a group for a while must not lose anyone. Only
  // removals, expiry and the owner group's retirement erase them.
  GuestMap unowned_guests;
  std::vector<Invite> unowned_invites;

  /// Removes invites whose redeem_until is before now and guests whose
  /// access_until is present and not after now.
  void expire(std::uint64_t now);
  /// Drops guests whose own key is an owner group; sets aside guests and
  /// invites whose owner is not an owner group, and brings back set-aside
  /// ones whose owner is again.
  void prune_unowned();
  std::optional<Admission> admission(const Key& group, std::uint64_t now) const;

  /// Removes every trace of a retired group: the guest under its key and
  /// everything it owned. Does nothing for an owner group.
  void retire_group(const Key& group);
  /// Removes the guest under `key`, held or set aside. True when one was there.
  bool remove_guest(const Key& key);
  /// Removes every invite with this id, pending or set aside. True when any was.
  bool remove_invite(const Key& id);
  /// Index of the last pending invite whose id equals `secret`, comparing
  /// every id in constant time.
  std::optional<std::size_t> find_invite(const Key& secret) const;
  /// Makes `key` a guest (replacing any grant it held, set aside or not: one
  /// entry per key, the newer grant wins).
  void grant(const Key& key, Guest guest);
  /// Whether one more pending invite with `ports` leaves the People answer
  /// room to list everyone, were every pending invite redeemed under the
  /// longest name and every guest to connect (set-aside people counted, as
  /// they may come back).
  bool has_room_for_invite(const Ports& ports) const;

  std::size_t people_count() const {
    return guests.size() + invites.size() + unowned_guests.size() + unowned_invites.size();
  }
};

/// The largest People answer the host lets its people need (the control
/// protocol's frame).
inline constexpr std::size_t kPeopleRoom = 65535;

/// The kept guest list: every guest and invite the host holds, in the compact
/// serialisation.
Bytes encode_kept(const HostState& state);

struct KeptPeople {
  GuestMap guests;
  std::vector<Invite> invites;
};
/// Nothing when the bytes are not a kept guest list. Bytes after the last
/// invite are ignored; a later guest with the same key replaces an earlier one.
std::optional<KeptPeople> decode_kept(std::span<const std::uint8_t> bytes);

/// Replaces the guests and invites of `state` with a kept list. A list that
/// does not decode changes nothing (the people the host holds are kept) and
/// gives false.
bool restore_kept(HostState& state, std::span<const std::uint8_t> kept);

/// Replaces the owner groups and re-sorts the people by ownership.
void set_owner_groups(HostState& state, KeySet groups);

/// Request limiter whose rate per minute is also its capacity; refills
/// continuously. Time comes from the caller's monotonic clock.
class TokenBucket {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  TokenBucket(double rate_per_minute, Instant now)
      : rate_(rate_per_minute), tokens_(rate_per_minute), last_(now) {}
  bool take(Instant now);
  /// True when the bucket would be full at `now`; changes nothing.
  bool full_at(Instant now) const;
  double rate() const { return rate_; }

 private:
  double refilled(Instant now) const;
  mutable std::mutex mutex_;
  double rate_;
  double tokens_;
  Instant last_;
};

/// The control requests' limiters: 10 per minute per peer, and one limiter
/// per request kind for all peers together.
class RequestLimiter {
 public:
  using Instant = TokenBucket::Instant;
  enum class Kind { Inspect, Redeem, Retire };
  static constexpr double kPeerRate = 10;
  static constexpr std::size_t kSweepAt = 4096;

  explicit RequestLimiter(Instant now) : inspect_(120, now), redeem_(60, now), retire_(120, now) {}
  /// True when admitted; false means rate limited.
  bool admit(const Key& peer, Kind kind, Instant now);
  std::size_t peer_count() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<Key, std::unique_ptr<TokenBucket>, KeyHash> peers_;
  TokenBucket inspect_;
  TokenBucket redeem_;
  TokenBucket retire_;
};

/// Seconds since 1970 of a wall-clock reading, 0 before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

/// `a + b`, saturating at the largest 64-bit value.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace ambrel_core
