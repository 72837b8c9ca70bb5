#pragma once
// FNV-1a over 64 bits: the hash of in-memory tables (unordered sets and maps).
// Fast and stable within a run; never stored, and no defence against keys
// chosen to collide, so a table of outside input mixes in a seed of its own.
//
//   std::size_t h = encoding::Fnv1a().word(port).bytes(address).value();
//
// Threads: a value; any.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace encoding {

class Fnv1a {
 public:
  static constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
  static constexpr std::uint64_t kPrime = 0x100000001b3ULL;

  constexpr Fnv1a& byte(std::uint8_t b) noexcept {
    state_ = (state_ ^ b) * kPrime;
    return *this;
  }
  constexpr Fnv1a& bytes(std::span<const std::uint8_t> data) noexcept {
    for (std::uint8_t b : data) byte(b);
    return *this;
  }
  constexpr Fnv1a& text(std::string_view data) noexcept {
    for (char c : data) byte(static_cast<std::uint8_t>(c));
    return *this;
  }
  /// The eight bytes of `v`, least significant first.
  constexpr Fnv1a& word(std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }

  constexpr std::uint64_t value() const noexcept { return state_; }
  constexpr std::size_t hash() const noexcept { return static_cast<std::size_t>(state_); }

 private:
  std::uint64_t state_ = kOffsetBasis;
};

}  // namespace encoding
