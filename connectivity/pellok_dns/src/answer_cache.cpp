/*
 * Keeps DNS answers by name and type until they expire, dropping the least recently used when
 * full. order_ holds the entries, latest use first, and index_ maps each key to its list position;
 * both change together under mutex_. Only get compares expiry times, so size can include expired
 * entries.
 */
#include "pellok_dns/answer_cache.hpp"

#include <algorithm>

#include "encoding/fnv.hpp"

namespace pellok_dns {

std::size_t AnswerCache::KeyHash::operator()(const Key& k) const noexcept {
  // The seed first: names come from outside.
  return encoding::Fnv1a()
      .word(seed)
      .byte(static_cast<std::uint8_t>(k.type >> 8))
      .byte(static_cast<std::uint8_t>(k.type))
      .text(k.name)
      .hash();
}

AnswerCache::AnswerCache(std::size_t capacity, std::uint64_t seed)
    : capacity_(std::max<std::size_t>(1, capacity)), index_(0, KeyHash{seed}) {}

std::optional<CachedAnswer> AnswerCache::get(const std::string& name, std::uint16_t type, runtime::Instant now) {
  std::lock_guard lock(mutex_);
  const auto it = index_.find(Key{name, type});
  if (it == index_.end()) return std::nullopt;
  if (it->second->expires <= now) {
    order_.erase(it->second);
    index_.erase(it);
    return std::nullopt;
  }
  // Splicing relinks the node without moving it, so the iterator stored in index_ stays valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->answer;
}

void AnswerCache::put(const std::string& name, std::uint16_t type, CachedAnswer answer, runtime::Instant expires) {
  std::lock_guard lock(mutex_);
  Key key{name, type};
  if (const auto it = index_.find(key); it != index_.end()) {
    it->second->answer = std::move(answer);
    it->second->expires = expires;
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (index_.size() >= capacity_) {
    // The index entry goes first because its key is read from the list entry that pop_back
    // destroys. Capacity is at least 1, so a full cache has a back entry.
    index_.erase(order_.back().key);
    order_.pop_back();
  }
  order_.push_front(Entry{key, std::move(answer), expires});
  index_.emplace(std::move(key), order_.begin());
}

void AnswerCache::clear() {
  std::lock_guard lock(mutex_);
  index_.clear();
  order_.clear();
}

std::size_t AnswerCache::size() const {
  std::lock_guard lock(mutex_);
  return index_.size();
}

}  // namespace pellok_dns
