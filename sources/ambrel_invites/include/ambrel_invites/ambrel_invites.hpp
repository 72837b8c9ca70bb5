// Invites and a host's people, as the application's features see them: the
// client through which the owner creates, cancels and lists invites and
// removes guests and invites, and a guest inspects and redeems an invite.
// Its live value belongs to the hosting side, which registers it; the test
// value reports each call ("Unimplemented: 'AmbrelInvitesClient.create'")
// and fails.
//
// The live value fails only with AmbrelInviteError; callers treat any other
// failure as `Unreachable`. All types are plain values, safe to share.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel_address/ambrel_address.hpp"
#include "ambrel_address/ambrel_invitation.hpp"
#include "ambrel_directory_store/records.hpp"
#include "runtime/task.hpp"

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

struct AmbrelInvitesClient {
  static constexpr std::string_view dependency_key = "ambrelInvites";
  /// The hosting side registers the live value; until it does, using the
  /// client outside a test scope is a programmer error.
  static AmbrelInvitesClient live_value();
  static AmbrelInvitesClient test_value();

  std::function<runtime::Awaitable<AmbrelInvitation>(AmbrelAddress host, std::set<AmbrelService> services,
                                                     AmbrelGuestAccess access)>
      create;
  std::function<runtime::Awaitable<void>(AmbrelAddress host, AmbrelInvitation invitation)> cancel;
  std::function<runtime::Awaitable<AmbrelInviteDetails>(AmbrelInvitation invitation)> inspect;
  std::function<runtime::Awaitable<AmbrelGuestGrant>(AmbrelInvitation invitation, AmbrelInviteDetails details,
                                                     std::string name)>
      redeem;
  std::function<runtime::Awaitable<AmbrelHostPeople>(AmbrelAddress host)> people;
  std::function<runtime::Awaitable<void>(AmbrelAddress host, Bytes guest)> removeGuest;
  std::function<runtime::Awaitable<void>(AmbrelAddress host, Bytes invite)> removeInvite;
};

}  // namespace ambrel_invites
