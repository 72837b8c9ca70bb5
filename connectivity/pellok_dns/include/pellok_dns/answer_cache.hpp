// The resolver's answer cache: at most `capacity` entries, least recently used first out,
// each valid until its own expiry (the answer's smallest TTL; for a negative answer the
// RFC 2308 time). Keyed by the canonical name and the record type. Thread-safe: one short
// lock per access. Shared by a resolver and every resolver its reset makes.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/clock.hpp"

namespace pellok_dns {

// A cached outcome: the record data of the wanted type (in answer order), or a negative
// answer (the name does not exist, or has no record of this type).
struct CachedAnswer {
  enum class Kind { Records, NoData, NxDomain };
  Kind kind = Kind::Records;
  std::vector<std::vector<std::uint8_t>> rdata;
  friend bool operator==(const CachedAnswer&, const CachedAnswer&) = default;
};

class AnswerCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;

  // `seed` keys the hash of names, so that outside names cannot aim at one bucket.
  explicit AnswerCache(std::size_t capacity = kDefaultCapacity, std::uint64_t seed = 0);

  // The entry of (name, type) while it has not expired at `now`; an expired entry is removed.
  std::optional<CachedAnswer> get(const std::string& name, std::uint16_t type, runtime::Instant now);
  // Stores or replaces; the least recently used entry goes when the cache is full.
  void put(const std::string& name, std::uint16_t type, CachedAnswer answer, runtime::Instant expires);
  void clear();
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

 private:
  struct Key {
    std::string name;
    std::uint16_t type = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::uint64_t seed;
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    Key key;
    CachedAnswer answer;
    runtime::Instant expires;
  };

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
};

}  // namespace pellok_dns
