/*
 * Judges a host's record against the reader's clock and remembers, per host key, the relay of a
 * host found online. observe writes the process-wide table and relay_hint reads it, both under the
 * table's own mutex.
 */
#include "presence.hpp"

#include <mutex>
#include <unordered_map>

#include "host_state.hpp"

namespace ambrel_core::presence {
namespace {

struct Hints {
  std::mutex mutex;
  std::unordered_map<Key, std::string, KeyHash> relays;
};

Hints& hints() {
  static Hints* h = new Hints();  // lives for the process
  return *h;
}

}  // namespace

bool is_online(const Record& record, std::uint64_t now_micros) {
  if (!record.first_relay) return false;
  const std::uint64_t t = record.timestamp_micros;
  // Subtracts the smaller from the larger: the values are unsigned, so a record ahead of the
  // reader's clock would otherwise wrap to a huge distance.
  const std::uint64_t distance = t > now_micros ? t - now_micros : now_micros - t;
  return distance <= kFreshMicros;
}

bool observe(const Key& host, const std::optional<Record>& record, std::uint64_t now_micros) {
  if (!record) return false;
  const bool online = is_online(*record, now_micros);
  auto& h = hints();
  std::lock_guard lock(h.mutex);
  if (online) {
    // is_online has already refused a record without a relay, so first_relay holds a value here.
    h.relays.insert_or_assign(host, *record->first_relay);
  } else {
    h.relays.erase(host);
  }
  return online;
}

std::optional<std::string> relay_hint(const Key& host) {
  auto& h = hints();
  std::lock_guard lock(h.mutex);
  auto it = h.relays.find(host);
  if (it == h.relays.end()) return std::nullopt;
  return it->second;
}

}  // namespace ambrel_core::presence
