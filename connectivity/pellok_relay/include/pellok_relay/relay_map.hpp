// The relay servers an endpoint may use, and a small cache of sender ids that
// have already passed the public-key check.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "diagnostics/result.hpp"
#include "pellok_base/endpoint_addr.hpp"
#include "pellok_base/key.hpp"

namespace pellok_relay {

using pellok_base::PublicKey;
using pellok_base::RelayUrl;

// The relay's QUIC address-discovery service.
struct RelayQuicConfig {
  static constexpr std::uint16_t kDefaultPort = 7842;
  std::uint16_t port = kDefaultPort;

  [[nodiscard]] std::string debug() const { return "RelayQuicConfig { port: " + std::to_string(port) + " }"; }
  friend bool operator==(const RelayQuicConfig&, const RelayQuicConfig&) = default;
};

// One relay server.
struct RelayConfig {
  RelayUrl url;
  std::optional<RelayQuicConfig> quic;
  std::optional<std::string> auth_token;  // a secret: never printed

  // A relay with address discovery on the default port and no token.
  static RelayConfig from_url(RelayUrl url) {
    return RelayConfig{std::move(url), RelayQuicConfig{}, std::nullopt};
  }

  // RelayConfig { url: .., quic: .., auth_token: .. } with the token redacted.
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const RelayConfig&, const RelayConfig&) = default;
};

// The shared set of relays, ordered by URL text. Copies share one map.
class RelayMap {
 public:
  RelayMap();
  // Later configurations replace earlier ones with the same URL.
  explicit RelayMap(std::vector<RelayConfig> configs);

  [[nodiscard]] std::shared_ptr<const RelayConfig> get(const RelayUrl& url) const;
  [[nodiscard]] bool is_empty() const;
  [[nodiscard]] std::size_t len() const;
  // Every configuration, in URL order.
  [[nodiscard]] std::vector<std::shared_ptr<const RelayConfig>> relays() const;
  [[nodiscard]] std::string debug() const;

 private:
  struct Inner {
    mutable std::shared_mutex lock;
    std::map<RelayUrl, std::shared_ptr<const RelayConfig>> relays;
  };
  std::shared_ptr<Inner> inner_;
};

// A least-recently-used set of validated endpoint ids. Copies share one cache.
class KeyCache {
 public:
  explicit KeyCache(std::size_t capacity);

  // Checks the bytes as a public key, through `cache` when given: a hit answers
  // at once, a miss checks and remembers valid keys only.
  static diagnostics::Result<PublicKey> get_or_validate(const KeyCache* cache,
                                                        std::span<const std::uint8_t, 32> bytes);

  [[nodiscard]] std::size_t len() const;
  [[nodiscard]] std::size_t capacity() const noexcept { return inner_->capacity; }
  [[nodiscard]] bool contains(std::span<const std::uint8_t, 32> bytes) const;

 private:
  using KeyBytes = std::array<std::uint8_t, 32>;  // a key's bytes, the index key
  struct KeyBytesHash {
    std::size_t operator()(const KeyBytes& b) const noexcept;
  };
  struct Inner {
    std::mutex lock;
    std::size_t capacity;
    std::list<PublicKey> order;  // most recent first
    std::unordered_map<KeyBytes, std::list<PublicKey>::iterator, KeyBytesHash> index;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace pellok_relay
