/*
 * Feeds typed values into one running hash, so that equal values hash alike.
 */
#include "records/hashing.hpp"

#include <cstring>

#include "records/values.hpp"

namespace records {

void Hasher::integer(std::int64_t v) noexcept { mix(static_cast<std::uint64_t>(v)); }

void Hasher::number(double v) noexcept {
  if (v == 0) v = 0;  // -0.0 equals 0.0
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  mix(bits);
}

void Hasher::bytes(std::string_view b) noexcept {
  // The length goes first, so "ab", "c" differs from "a", "bc".
  mix(b.size());
  fnv_.text(b);
}

// Composed and decomposed spellings of "é" hash alike.
void Hasher::text(std::string_view t) { bytes(nfc(t)); }

}  // namespace records
