#pragma once
// The texts the share window and the redeem window build from data: service
// lists, access ends, expiry and last-connection times. Dates follow the
// given locale and time zone (the user's, unless a caller injects others):
// absolute ones as a medium date with a short time ("Jan 5, 2025, 3:04 PM"),
// the last connection relative to now in whole units of the largest unit that
// fits, with named forms where the language has them ("yesterday"), lists with
// the locale's "and" list.
//
// Threads: any; each call makes its own formatters.

#include <set>
#include <string>
#include <vector>

#include "ambrel_invites/invite_values.hpp"

namespace ambrel_invites_feature {

struct TextLocale {
  std::string locale;     ///< an ICU locale id ("en_US"); empty: the process's default
  std::string time_zone;  ///< an Olson id ("Europe/Zurich"); empty: the system's zone
  /// The process's locale and the system's zone.
  static TextLocale system() { return {}; }
};

/// "Screen Sharing" or "Terminal and Files".
std::string service_name(ambrel_invites::AmbrelService service);
/// The services in their fixed order (screen sharing first), named and joined
/// as a list; empty for none.
std::string service_text(const std::set<ambrel_invites::AmbrelService>& services, const TextLocale& at);
/// Medium date and short time.
std::string date_time_text(ambrel_invites::Date date, const TextLocale& at);
/// `date` relative to `now` ("yesterday", "3 hours ago", "in 2 days").
std::string relative_text(ambrel_invites::Date date, ambrel_invites::Date now, const TextLocale& at);
/// The first time after `now` at which relative_text(date, ·) may read otherwise: when the count
/// of its unit changes, or the unit does.
ambrel_invites::Date relative_text_changes(ambrel_invites::Date date, ambrel_invites::Date now);
/// Joined with the locale's "and".
std::string and_list(const std::vector<std::string>& items, const TextLocale& at);

/// "<services>, until removed" or "<services>, until <date>", then
/// ", last connected <relative>" when the guest has connected.
std::string guest_details(const ambrel_invites::AmbrelHostGuest& guest, ambrel_invites::Date now, const TextLocale& at);
/// "Expires <date>"
std::string invite_expiry(const ambrel_invites::AmbrelPendingInvite& invite, const TextLocale& at);
/// "Expires <date>" with the time to the second, for invites that would otherwise read alike.
std::string invite_expiry_to_the_second(const ambrel_invites::AmbrelPendingInvite& invite, const TextLocale& at);
/// "Until removed" or "Until <date>" (the redeem window's access row).
std::string access_text(const std::optional<ambrel_invites::Date>& until, const TextLocale& at);

}  // namespace ambrel_invites_feature
