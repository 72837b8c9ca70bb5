/*
 * Keeps two lock-protected containers: a map from relay URL to immutable configuration, and a
 * bounded cache of public keys that have already passed validation. Map readers get shared
 * pointers, so a configuration outlives the lock under which it was found. The key cache pairs a
 * recency list with a hash index, and the two change together under one mutex.
 */
#include "pellok_relay/relay_map.hpp"

#include <algorithm>

#include "encoding/fnv.hpp"

namespace pellok_relay {

// The token's value is kept out of the text; only its presence shows.
std::string RelayConfig::debug() const {
  std::string out = "RelayConfig { url: " + url.debug() + ", quic: ";
  out += quic ? "Some(" + quic->debug() + ")" : std::string("None");
  out += ", auth_token: ";
  out += auth_token ? "Some(<redacted>)" : "None";
  return out + " }";
}

RelayMap::RelayMap() : inner_(std::make_shared<Inner>()) {}

RelayMap::RelayMap(std::vector<RelayConfig> configs) : RelayMap() {
  for (auto& c : configs) {
    // The key is copied before c is moved from. When two configs have the same URL, the later one
    // wins.
    RelayUrl key = c.url;
    inner_->relays.insert_or_assign(std::move(key), std::make_shared<const RelayConfig>(std::move(c)));
  }
}

std::shared_ptr<const RelayConfig> RelayMap::get(const RelayUrl& url) const {
  std::shared_lock guard(inner_->lock);
  const auto it = inner_->relays.find(url);
  return it == inner_->relays.end() ? nullptr : it->second;
}

bool RelayMap::is_empty() const {
  std::shared_lock guard(inner_->lock);
  return inner_->relays.empty();
}

std::size_t RelayMap::len() const {
  std::shared_lock guard(inner_->lock);
  return inner_->relays.size();
}

std::vector<std::shared_ptr<const RelayConfig>> RelayMap::relays() const {
  std::shared_lock guard(inner_->lock);
  std::vector<std::shared_ptr<const RelayConfig>> out;
  out.reserve(inner_->relays.size());
  for (const auto& [url, config] : inner_->relays) out.push_back(config);
  return out;
}

std::string RelayMap::debug() const {
  std::string out = "RelayMap { relays: {";
  bool first = true;
  // Works on the snapshot from relays(), so the lock is not held while the text is built.
  for (const auto& config : relays()) {
    if (!first) out += ", ";
    first = false;
    out += config->url.debug() + ": " + config->debug();
  }
  return out + "} }";
}

KeyCache::KeyCache(std::size_t capacity) : inner_(std::make_shared<Inner>()) {
  inner_->capacity = capacity;
}

std::size_t KeyCache::KeyBytesHash::operator()(const KeyBytes& b) const noexcept {
  return encoding::Fnv1a().bytes(b).hash();
}

// Holds the mutex through validation, so two threads cannot both miss and insert the same key.
// With capacity 2, adding A and B, hitting A and then adding C evicts B.
diagnostics::Result<PublicKey> KeyCache::get_or_validate(const KeyCache* cache,
                                                         std::span<const std::uint8_t, 32> bytes) {
  if (cache == nullptr) return PublicKey::from_bytes(bytes);
  auto& inner = *cache->inner_;
  std::lock_guard guard(inner.lock);
  KeyBytes key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  if (!inner.index.empty()) {
    const auto hit = inner.index.find(key);
    if (hit != inner.index.end()) {
      // splice relinks the node without invalidating iterators, so the index entry still points to
      // it.
      inner.order.splice(inner.order.begin(), inner.order, hit->second);
      return *hit->second;  // checked when it entered the cache
    }
  }
  auto checked = PublicKey::from_bytes(bytes);
  // Leaving here for capacity 0 also keeps the eviction below from calling back() on an empty
  // list.
  if (!checked || inner.capacity == 0) return checked;  // invalid bytes are never stored
  if (inner.order.size() >= inner.capacity) {
    // The index entry goes first, because its key is read from the node that pop_back destroys.
    inner.index.erase(inner.order.back().bytes());
    inner.order.pop_back();
  }
  inner.order.push_front(*checked);
  inner.index.emplace(key, inner.order.begin());
  return checked;
}

std::size_t KeyCache::len() const {
  std::lock_guard guard(inner_->lock);
  return inner_->order.size();
}

// A pure lookup: unlike a hit in get_or_validate, it does not change the eviction order.
bool KeyCache::contains(std::span<const std::uint8_t, 32> bytes) const {
  KeyBytes key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  std::lock_guard guard(inner_->lock);
  return inner_->index.count(key) != 0;
}

}  // namespace pellok_relay
