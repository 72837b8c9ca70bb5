// The values that cross the invites client: how long a guest may connect,
// what an inspected invite offers, a host's guests and unopened invites, and
// why an operation failed. Plain values, safe to share; units that only show or
// word them include this header without the client's coroutine types.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ambrel_address/ambrel_address.hpp"
#include "ambrel_address/ambrel_invitation.hpp"
#include "ambrel_directory_store/records.hpp"

namespace ambrel_invites {

using ambrel_address::AmbrelAddress;
using ambrel_address::AmbrelInvitation;
using ambrel_directory_store::AmbrelGuestGrant;
using ambrel_directory_store::AmbrelService;
using ambrel_directory_store::Date;
using Bytes = std::vector<std::uint8_t>;

/// How long an invited guest may connect.
enum class AmbrelGuestAccess { OneDay, OneWeek, UntilRemoved };
inline constexpr AmbrelGuestAccess kAllGuestAccesses[] = {AmbrelGuestAccess::OneDay, AmbrelGuestAccess::OneWeek,
                                                          AmbrelGuestAccess::UntilRemoved};
/// 86400, 604800, or none (until removed).
std::optional<std::uint64_t> access_seconds(AmbrelGuestAccess access);

/// What an inspected invite offers.
struct AmbrelInviteDetails {
  AmbrelAddress host;
  std::string hostName;
  std::set<AmbrelService> services;
  std::optional<Date> accessUntil;
  bool operator==(const AmbrelInviteDetails&) const = default;
};

/// One guest of a host, identified by its group key.
struct AmbrelHostGuest {
  Bytes id;
  std::string name;
  std::set<AmbrelService> services;
  std::optional<Date> accessUntil;
  std::optional<Date> lastConnected;
  bool operator==(const AmbrelHostGuest&) const = default;
};

/// An invite not yet redeemed, identified by the host's id for it.
struct AmbrelPendingInvite {
  Bytes id;
  std::set<AmbrelService> services;
  Date redeemUntil;
  bool operator==(const AmbrelPendingInvite&) const = default;
};

/// A host's people, in the host's order.
struct AmbrelHostPeople {
  std::vector<AmbrelHostGuest> guests;
  std::vector<AmbrelPendingInvite> invites;
  const AmbrelHostGuest* guest(const Bytes& id) const;
  const AmbrelPendingInvite* invite(const Bytes& id) const;
  bool operator==(const AmbrelHostPeople&) const = default;
};

/// Why an invite operation failed; what() is the text the share window shows.
class AmbrelInviteError : public std::exception {
 public:
  enum class Case { NotFound, NotOwner, OwnHost, RateLimited, Unreachable, NoKey };
  explicit AmbrelInviteError(Case c) : case_(c) {}
  Case kind() const { return case_; }
  const char* what() const noexcept override;
  bool operator==(const AmbrelInviteError& o) const { return case_ == o.case_; }

 private:
  Case case_;
};

}  // namespace ambrel_invites
