/*
 * Converts directory records to JSON text and back, and maps services to ports and names. Writing
 * builds a JSON object field by field. Reading goes through decoded, which parses the text and
 * hands the object to a small reader; the helpers throw Corrupted at the first bad field, and
 * decoded turns that into an error result. Dates travel as seconds since 2001 and are clamped to
 * the range of the clock.
 */
#include "ambrel_directory_store/records.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <boost/json.hpp>

#include "encoding/text.hpp"
#include "strict_json/strict_json.hpp"

namespace ambrel_directory_store {
namespace json = boost::json;
namespace {

// From 1970 to 2001 there are 31 years with 8 leap days: 31 * 365 + 8 = 11323 days of 86400
// seconds.
constexpr double kSeconds1970To2001 = 978307200.0;

// A field that fails the record: the message names it.
struct Corrupted : std::runtime_error {
  using std::runtime_error::runtime_error;
};

json::object parse_object(std::string_view text) {
  auto v = strict_json::parse(text);
  if (!v) throw Corrupted("the data is not JSON: " + v.error().to_string());
  if (!v->is_object()) throw Corrupted("the data is not a JSON object");
  return std::move(v->as_object());
}

// A null counts as present here and fails later, in the helper that checks the type. The reference
// points into the object, so it must not outlive it.
const json::value& required(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) throw Corrupted("no value for the key \"" + std::string(key) + "\"");
  return *v;
}

// Absent for a missing key and for null.
const json::value* optional(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

std::string text(const json::value& v, std::string_view key) {
  if (!v.is_string()) throw Corrupted("\"" + std::string(key) + "\" is not a string");
  return std::string(v.as_string());
}

AmbrelAddress address(const json::object& o) {
  const auto t = text(required(o, "address"), "address");
  auto a = AmbrelAddress::fromHost(t);
  if (!a) throw Corrupted("\"address\" is not a host address");
  return *a;
}

Bytes bytes(const json::object& o, std::string_view key) {
  auto decoded = encoding::base64_decode(text(required(o, key), key));
  if (!decoded) throw Corrupted("\"" + std::string(key) + "\" is not Base64");
  return Bytes(decoded->begin(), decoded->end());
}

// One unknown or non-string member fails the whole record, while a repeated service simply
// collapses in the set.
std::set<AmbrelService> services(const json::object& o) {
  const auto& v = required(o, "services");
  if (!v.is_array()) throw Corrupted("\"services\" is not an array");
  std::set<AmbrelService> out;
  for (const auto& member : v.as_array()) {
    if (!member.is_string()) throw Corrupted("a member of \"services\" is not a string");
    const auto s = service_from_raw_value(std::string_view(member.as_string()));
    if (!s) throw Corrupted("\"" + std::string(member.as_string()) + "\" is not a service");
    out.insert(*s);
  }
  return out;
}

// The parser keeps whole numbers as integers, so 5 arrives as int64 and 5.5 as double; both must
// be accepted for a field that is a double.
double number(const json::value& v, std::string_view key) {
  if (v.is_double()) return v.as_double();
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_uint64()) return static_cast<double>(v.as_uint64());
  throw Corrupted("\"" + std::string(key) + "\" is not a number");
}

// The order of the set fixes the order of the array, so equal sets give equal text.
json::array services_json(const std::set<AmbrelService>& s) {
  json::array a;
  for (auto service : s) a.emplace_back(json::string(raw_value(service)));
  return a;
}

json::string base64(const Bytes& b) {
  return json::string(encoding::base64_encode(b));
}

// Runs read on the parsed object, with the result type deduced from what read returns. Only
// Corrupted becomes an error result, with the record's name as a field and the message as detail;
// other exceptions pass through.
template <class F>
auto decoded(std::string_view json_text, std::string_view record, F read) -> diagnostics::Result<decltype(read(
    std::declval<const json::object&>()))> {
  try {
    return read(parse_object(json_text));
  } catch (const Corrupted& e) {
    return diagnostics::Error(DirectoryRecordErrc::DataCorrupted)
        .with_field("record", std::string(record))
        .with_detail(e.what());
  }
}

}  // namespace

std::optional<AmbrelService> service_from_port(std::uint16_t port) {
  switch (port) {
    case 5900:
      return AmbrelService::ScreenSharing;
    case 22:
      return AmbrelService::Ssh;
    default:
      return std::nullopt;
  }
}

// Whatever is not ScreenSharing maps to 22, and raw_value splits the same way, so a further
// service needs a case in both.
std::uint16_t port_of(AmbrelService s) {
  return s == AmbrelService::ScreenSharing ? 5900 : 22;
}

std::optional<AmbrelService> service_from_raw_value(std::string_view raw) {
  if (raw == "screenSharing") return AmbrelService::ScreenSharing;
  if (raw == "ssh") return AmbrelService::Ssh;
  return std::nullopt;
}

std::string_view raw_value(AmbrelService s) {
  return s == AmbrelService::ScreenSharing ? "screenSharing" : "ssh";
}

// Ports without a service are dropped silently: 22, 80, 5900, 22 gives both services, once each.
std::set<AmbrelService> services_from_ports(std::span<const std::uint16_t> ports) {
  std::set<AmbrelService> out;
  for (auto p : ports) {
    if (auto s = service_from_port(p)) out.insert(*s);
  }
  return out;
}

// Follows the order of kAllServices, not that of the set, so the list is the same for equal sets.
std::vector<std::uint16_t> ports_of(const std::set<AmbrelService>& services) {
  std::vector<std::uint16_t> out;
  for (auto s : kAllServices) {
    if (services.contains(s)) out.push_back(port_of(s));
  }
  return out;
}

bool AmbrelDirectoryEntries::owns_host(const AmbrelAddress& address) const {
  return std::any_of(hosts.begin(), hosts.end(), [&](const auto& h) { return h.address == address; });
}

const diagnostics::ErrorDomain& error_domain(DirectoryRecordErrc) noexcept {
  // A function-local static is built once, on first use, and outlives the calls, so the reference
  // can be handed out.
  static const diagnostics::ErrorDomain domain{
      "AmbrelDirectoryRecordError",
      {{DirectoryRecordErrc::DataCorrupted, "DataCorrupted",
        "The data couldn't be read because it isn't in the correct format."}}};
  return domain;
}

double seconds_since_2001(Date d) {
  using namespace std::chrono;
  return duration<double>(d.time_since_epoch()).count() - kSeconds1970To2001;
}

// Inverse of seconds_since_2001 within the clock's range, up to rounding: 0 gives 978307200
// seconds after 1970. The sum stays in floating point until the range is checked, because casting
// a double that does not fit an integer is undefined.
Date date_from_seconds_since_2001(double s) {
  using namespace std::chrono;
  using Ticks = duration<double, system_clock::duration::period>;
  // The clock's ticks are a signed 64-bit count (about 292 years of
  // nanoseconds either side of 1970); a count outside it is no date to cast.
  const double ticks = duration_cast<Ticks>(duration<double>(s + kSeconds1970To2001)).count();
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // NaN fails every comparison and would slip past both limits to the cast, so it is tested by
  // name and gives the earliest date.
  if (std::isnan(ticks) || ticks < -kLimit) return Date::min();
  // The limit itself is excluded here but allowed below zero: a signed 64-bit count reaches -2^63
  // but only 2^63 - 1.
  if (ticks >= kLimit) return Date::max();
  return Date(system_clock::duration(static_cast<system_clock::duration::rep>(ticks)));
}

std::string to_json(const AmbrelHostEntry& r) {
  json::object o{{"mac", r.mac}, {"address", r.address.host()}, {"name", r.name}};
  // An absent model leaves the key out instead of writing null; the reader takes both as absent.
  if (r.model) o["model"] = *r.model;
  o["services"] = services_json(r.services);
  return json::serialize(o);
}

std::string to_json(const AmbrelGuestGrant& r) {
  json::object o{{"address", r.address.host()}, {"name", r.name}};
  o["services"] = services_json(r.services);
  // A grant with no end date has no "accessUntil" key and reads back with none.
  if (r.access_until) o["accessUntil"] = seconds_since_2001(*r.access_until);
  return json::serialize(o);
}

std::string to_json(const AmbrelPendingRemoval& r) {
  return json::serialize(json::object{{"address", r.address.host()}, {"guest", base64(r.guest)}});
}

std::string to_json(const AmbrelRetirement& r) {
  return json::serialize(json::object{{"address", r.address.host()}, {"statement", base64(r.statement)}});
}

diagnostics::Result<AmbrelHostEntry> host_entry_from_json(std::string_view json_text) {
  // The model is read first, then the braced fields from left to right, so a record with several
  // faults is reported by the first in that order.
  return decoded(json_text, "AmbrelHostEntry", [](const json::object& o) {
    std::optional<std::string> model;
    if (const auto* m = optional(o, "model")) model = text(*m, "model");
    return AmbrelHostEntry{text(required(o, "mac"), "mac"), address(o), text(required(o, "name"), "name"),
                           std::move(model), services(o)};
  });
}

diagnostics::Result<AmbrelGuestGrant> guest_grant_from_json(std::string_view json_text) {
  return decoded(json_text, "AmbrelGuestGrant", [](const json::object& o) {
    std::optional<Date> until;
    if (const auto* u = optional(o, "accessUntil")) {
      const double s = number(*u, "accessUntil");
      // Values up to 1e15 pass even where the clock cannot hold them, and are then clamped: 5e12
      // becomes the latest date. Anything larger, such as 1e300, fails the record.
      if (!std::isfinite(s) || std::abs(s) > 1e15) throw Corrupted("\"accessUntil\" is out of range");
      until = date_from_seconds_since_2001(s);
    }
    return AmbrelGuestGrant{address(o), text(required(o, "name"), "name"), services(o), until};
  });
}

diagnostics::Result<AmbrelPendingRemoval> pending_removal_from_json(std::string_view json_text) {
  // Both fields are required, and the guest must be valid Base64; its length is not checked here.
  return decoded(json_text, "AmbrelPendingRemoval",
                 [](const json::object& o) { return AmbrelPendingRemoval{address(o), bytes(o, "guest")}; });
}

diagnostics::Result<AmbrelRetirement> retirement_from_json(std::string_view json_text) {
  return decoded(json_text, "AmbrelRetirement",
                 [](const json::object& o) { return AmbrelRetirement{address(o), bytes(o, "statement")}; });
}

}  // namespace ambrel_directory_store
