/*
 * Writes the texts about guests and invites: service lists, dates, expiries and how long ago
 * someone connected. ICU formats lists and times for the locale and zone in TextLocale, while the
 * words around them are fixed English. The longer texts are put together from the list, date and
 * relative time helpers. relative_text and relative_text_changes share one unit table and one
 * rounding, so the second can tell when the first goes out of date.
 */
#include "ambrel_invites_feature/share_texts.hpp"

#include <unicode/datefmt.h>
#include <unicode/listformatter.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <memory>

namespace ambrel_invites_feature {

using ambrel_invites::AmbrelService;
using ambrel_invites::Date;

namespace {

icu::Locale locale_of(const TextLocale& at) {
  return at.locale.empty() ? icu::Locale::getDefault() : icu::Locale(at.locale.c_str());
}

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

UDate udate(Date d) {
  // UDate is a double counting milliseconds since 1970; finer parts of the Date are dropped.
  return static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(d.time_since_epoch()).count());
}

}  // namespace

std::string service_name(AmbrelService service) {
  return service == AmbrelService::ScreenSharing ? "Screen Sharing" : "Terminal and Files";
}

std::string service_text(const std::set<AmbrelService>& services, const TextLocale& at) {
  std::vector<std::string> names;
  // Walks the fixed list instead of the set, so the names come in the order of kAllServices.
  for (auto s : ambrel_directory_store::kAllServices) {
    if (services.contains(s)) names.push_back(service_name(s));
  }
  return and_list(names, at);
}

std::string and_list(const std::vector<std::string>& items, const TextLocale& at) {
  if (items.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::ListFormatter> formatter(
      icu::ListFormatter::createInstance(locale_of(at), ULISTFMT_TYPE_AND, ULISTFMT_WIDTH_WIDE, status));
  std::vector<icu::UnicodeString> parts;
  for (const auto& item : items) parts.push_back(icu::UnicodeString::fromUTF8(item));
  icu::UnicodeString out;
  if (U_SUCCESS(status) && formatter) {
    formatter->format(parts.data(), static_cast<int32_t>(parts.size()), out, status);
  }
  // When ICU cannot supply or run a formatter, the items are joined with plain commas, as in "A,
  // B".
  if (U_FAILURE(status) || !formatter) {
    std::string joined;
    for (const auto& item : items) joined += (joined.empty() ? "" : ", ") + item;
    return joined;
  }
  return utf8(out);
}

namespace {

std::string formatted(Date date, icu::DateFormat::EStyle time_style, const TextLocale& at) {
  std::unique_ptr<icu::DateFormat> formatter(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, time_style, locale_of(at)));
  if (!formatter) return {};
  if (!at.time_zone.empty()) {
    // The formatter takes ownership of the zone. ICU answers an unknown id with a zone that
    // behaves as GMT, while an empty id skips this and keeps ICU's default zone.
    formatter->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(at.time_zone)));
  }
  icu::UnicodeString out;
  formatter->format(udate(date), out);
  return utf8(out);
}

}  // namespace

std::string date_time_text(Date date, const TextLocale& at) {
  return formatted(date, icu::DateFormat::kShort, at);
}

namespace {

struct Unit {
  long long seconds;
  URelativeDateTimeUnit unit;
};
// Largest unit first; a month counts as 30 days and a year as 365.
constexpr Unit kUnits[] = {{365 * 86400LL, UDAT_REL_UNIT_YEAR}, {30 * 86400LL, UDAT_REL_UNIT_MONTH},
                           {7 * 86400LL, UDAT_REL_UNIT_WEEK},   {86400LL, UDAT_REL_UNIT_DAY},
                           {3600LL, UDAT_REL_UNIT_HOUR},        {60LL, UDAT_REL_UNIT_MINUTE},
                           {1LL, UDAT_REL_UNIT_SECOND}};

// The unit a time `magnitude` whole seconds away is told in: the largest that fits, else seconds.
std::size_t unit_of(long long magnitude) {
  // 5400 seconds stop at the hour entry. Zero fits no entry and ends on seconds, as the loop does
  // not step past the last one.
  std::size_t i = 0;
  while (i + 1 < std::size(kUnits) && magnitude < kUnits[i].seconds) ++i;
  return i;
}

// Whole seconds from `now` to `date`, towards zero, as the text counts them.
long long whole_seconds(Date date, Date now) {
  return std::chrono::duration_cast<std::chrono::seconds>(date - now).count();
}

}  // namespace

std::string relative_text(Date date, Date now, const TextLocale& at) {
  const auto seconds = whole_seconds(date, now);
  const auto& unit = kUnits[unit_of(std::llabs(seconds))];
  const auto offset = static_cast<double>(seconds / unit.seconds);  // whole units, towards zero
  UErrorCode status = U_ZERO_ERROR;
  icu::RelativeDateTimeFormatter formatter(locale_of(at), nullptr, UDAT_STYLE_LONG,
                                           UDISPCTX_CAPITALIZATION_NONE, status);
  icu::UnicodeString out;
  if (U_SUCCESS(status)) formatter.format(offset, unit.unit, out, status);
  // Without a relative form the text falls back to the absolute date and time.
  if (U_FAILURE(status)) return date_time_text(date, at);
  return utf8(out);
}

// Gives the moment when relative_text moves to another count or unit. A date 150 seconds ahead
// counts as 2 minutes, and still does with exactly 120 seconds left, so the answer is the date
// minus 120 seconds plus one tick.
Date relative_text_changes(Date date, Date now) {
  const auto seconds = whole_seconds(date, now);
  const auto magnitude = std::llabs(seconds);
  const auto at = unit_of(magnitude);
  const auto unit = kUnits[at].seconds;
  const auto count = magnitude / unit;
  // Less than a whole second ahead also rounds to 0 and is handled as past.
  if (seconds <= 0) {
    // Past: the count grows, until the next larger unit takes over.
    auto next = (count + 1) * unit;
    // 29 days ago is 4 weeks, and a fifth would be full at 35 days, but months take over at 30, so
    // the smaller limit counts.
    if (at > 0) next = std::min(next, kUnits[at - 1].seconds);
    return date + std::chrono::seconds(next);
  }
  // Ahead: the count shrinks once less than `count` whole units are left.
  return date - std::chrono::seconds(count * unit) + Date::duration(1);
}

// A guest with Screen Sharing, no end date and no connection yet reads "Screen Sharing, until
// removed".
std::string guest_details(const ambrel_invites::AmbrelHostGuest& guest, Date now, const TextLocale& at) {
  std::string text = service_text(guest.services, at) + ", ";
  text += guest.accessUntil ? "until " + date_time_text(*guest.accessUntil, at) : std::string("until removed");
  if (guest.lastConnected) text += ", last connected " + relative_text(*guest.lastConnected, now, at);
  return text;
}

std::string invite_expiry(const ambrel_invites::AmbrelPendingInvite& invite, const TextLocale& at) {
  return "Expires " + date_time_text(invite.redeemUntil, at);
}

std::string invite_expiry_to_the_second(const ambrel_invites::AmbrelPendingInvite& invite, const TextLocale& at) {
  // The medium time style shows the seconds that the short one in invite_expiry leaves out.
  return "Expires " + formatted(invite.redeemUntil, icu::DateFormat::kMedium, at);
}

std::string access_text(const std::optional<Date>& until, const TextLocale& at) {
  return until ? "Until " + date_time_text(*until, at) : std::string("Until removed");
}

}  // namespace ambrel_invites_feature
