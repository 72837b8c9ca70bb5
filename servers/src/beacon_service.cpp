/*
 * Answers GET and PUT for signed records kept under a path followed by a key's z-base-32 text.
 * check_head() can turn a request down from its head alone, and handle() then looks up or stores
 * through the BeaconStore, whose status becomes the reply. Both feed the same counters and line
 * budgets, which take_period() hands over and restarts.
 */
#include "servers/beacon_service.hpp"

#include <charconv>

#include "diagnostics/log.hpp"
#include "encoding/text.hpp"
#include "runtime/clock.hpp"
#include "servers/server_log.hpp"

namespace servers {

namespace {

Reply status(unsigned code) {
  Reply r;
  r.status = code;
  return r;
}

}  // namespace

BeaconService::BeaconService(std::string path, BeaconStore& store) : path_(std::move(path)), store_(store) {}

std::optional<pellok_base::PublicKey> BeaconService::key_of(std::string_view target) const {
  // The size test comes first so that reading the character after the path stays in range; it also
  // turns away a target with nothing after the slash.
  if (target.size() <= path_.size() + 1 || target.substr(0, path_.size()) != path_ || target[path_.size()] != '/') {
    return std::nullopt;
  }
  return key_named(target.substr(path_.size() + 1));
}

std::optional<pellok_base::PublicKey> BeaconService::key_named(std::string_view text) {
  // 256 bits at 5 a character take 52 characters, which hold 260 bits; the 4 spare bits could let
  // several texts decode to one key.
  if (text.size() != 52) return std::nullopt;
  const auto bytes = encoding::zbase32_decode(text);
  if (!bytes) return std::nullopt;
  auto key = pellok_base::PublicKey::from_slice(*bytes);
  // Only the one text of each key names it.
  if (!key || key->to_z32() != text) return std::nullopt;
  return *key;
}

void BeaconService::add(std::uint64_t Counts::*count) {
  ++(total_.*count);
  ++(period_.*count);
}

void BeaconService::refused(const std::optional<pellok_base::PublicKey>& key, unsigned code, std::string_view why) {
  add(&Counts::refused);
  if (lines_.allow()) {
    discovery_log().info("record refused for key {} ({}): {}", key ? key->fmt_short() : std::string("-"),
                         code, why);
  }
}

// Returns the status to refuse with, or none to go on. A PUT refused here is counted here, so
// passing it to handle() as well would count it twice.
std::optional<unsigned> BeaconService::check_head(const Request& head) {
  if (head.method != "GET" && head.method != "PUT") return 405;
  const auto key = key_of(head.target);
  if (!key) return 404;
  if (head.method != "PUT") return std::nullopt;
  const auto length = head.header("content-length");
  if (!length) {
    add(&Counts::puts);
    refused(key, 411, "it came without its length");
    return 411;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
  // A length that is no plain number, or overflows, passes: put() measures the body itself.
  if (ec == std::errc() && end == length->data() + length->size() &&
      (n < BeaconStore::kMinPayload || n > BeaconStore::kMaxPayload)) {
    add(&Counts::puts);
    refused(key, 413, "its " + std::to_string(n) + " bytes are not 72 to 1072");
    return 413;
  }
  return std::nullopt;
}

Reply BeaconService::handle(const Request& request) {
  const auto key = key_of(request.target);
  if (!key) return status(404);
  if (request.method == "GET") {
    add(&Counts::gets);
    auto kept = store_.get(*key);
    // Lookups have a budget of their own, so many GETs cannot use up the lines for stored and
    // refused records.
    if (lookup_lines_.allow())
      discovery_log().debug("record of key {} looked up: {}", key->fmt_short(), kept ? "found" : "none kept");
    if (!kept) return status(404);
    add(&Counts::found);
    Reply r;
    r.body = std::move(*kept);
    return r;
  }
  if (request.method != "PUT") return status(405);
  add(&Counts::puts);
  const auto put = store_.put(*key, request.body, runtime::current_clock().wall_now());
  if (put.status != 204) {
    refused(key, put.status, put.why);
    return status(put.status);
  }
  add(&Counts::stored);
  if (lines_.allow()) {
    discovery_log().info("record stored for key {} ({} bytes, {})", key->fmt_short(), request.body.size(),
                         put.new_key
                             ? "a new key, " + std::to_string(store_.size()) + " kept"
                             : "replacing one stored " +
                                   describe_duration(put.replaced_after.value_or(std::chrono::seconds(0))) +
                                   " before");
  }
  return status(204);
}

BeaconService::Period BeaconService::take_period() {
  Period out{period_, lines_.next_period()};
  // Starts the lookup budget again; its held-back count is discarded.
  lookup_lines_.next_period();
  period_ = {};
  return out;
}

}  // namespace servers
