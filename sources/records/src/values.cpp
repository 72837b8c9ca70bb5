/*
 * Converts instants and UUIDs to their fixed text forms and back, and makes new random ids.
 * Formatting and parsing of dates use the same layout, so a formatted date parses back to the same
 * millisecond. Bad input gives an empty optional rather than an exception, and new_id passes its
 * bytes through uuid_text so both share one layout.
 */
#include "records/values.hpp"

#include <array>
#include <cstdio>

#include "crypto/random.hpp"
#include "encoding/hex_digit.hpp"
#include "encoding/text.hpp"
#include "sync_runtime_models/account_reset.hpp"

namespace records {

namespace {

using namespace std::chrono;

// Reads exactly n ASCII digits from position at. The index is unchecked, so the caller must have
// settled the length first; out is left untouched on failure.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<std::string> format_date(Date d) {
  // floor rounds towards the past, so times before 1970 work: one millisecond before the epoch
  // gives 1969-12-31 23:59:59.999, not a negative time of day.
  auto ms = floor<milliseconds>(d);
  auto day = floor<days>(ms);
  year_month_day ymd(day);
  int y = static_cast<int>(ymd.year());
  if (y < 1 || y > 9999) return std::nullopt;
  hh_mm_ss<milliseconds> t(ms - day);
  std::array<char, 32> buf{};
  std::snprintf(buf.data(), buf.size(), "%04d-%02u-%02u %02d:%02d:%02d.%03d", y, static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(t.hours().count()),
                static_cast<int>(t.minutes().count()), static_cast<int>(t.seconds().count()),
                static_cast<int>(t.subseconds().count()));
  return std::string(buf.data());
}

std::optional<Date> parse_date(std::string_view s) noexcept {
  // 19 characters is the form without milliseconds, 23 the form with them. This check makes the
  // fixed positions below valid.
  if (s.size() != 19 && s.size() != 23) return std::nullopt;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
  if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d) ||
      s[10] != ' ' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return std::nullopt;
  if (s.size() == 23 && (s[19] != '.' || !digits(s, 20, 3, ms))) return std::nullopt;
  // Month and day are left to ymd.ok(), which knows month lengths: 2023-02-29 is refused there.
  if (y < 1 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return Date(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(sec) + milliseconds(ms);
}

std::string uuid_text(const Uuid& id) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(encoding::hex_digit(id.data[i] >> 4));
    out.push_back(encoding::hex_digit(id.data[i]));
  }
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) noexcept { return sync_runtime_models::parseUuid(text); }

std::string new_id() {
  Uuid id{};
  crypto::random_fill(id.data);
  id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0f) | 0x40);  // version 4
  id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid_text(id);
}

}  // namespace records
