#pragma once
// The byte types of the crypto kit and the helpers every part of it shares: library
// initialisation, constant-time comparison and wiping memory. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Initialises the underlying crypto library. Called by every function here that
// needs it; safe to call from any number of threads, does the work exactly once.
// Aborts the process if the library cannot initialise (no usable random source).
void ensure_initialized();

// Compares two byte strings in time that depends only on their lengths. Strings
// of different length compare unequal (lengths are not treated as secret).
[[nodiscard]] bool constant_time_equal(ByteSpan a, ByteSpan b) noexcept;

// Overwrites memory with zeros in a way the compiler cannot optimise away.
void memzero(void* data, std::size_t size) noexcept;
inline void memzero(std::span<std::uint8_t> data) noexcept {
  memzero(data.data(), data.size());
}

}  // namespace crypto
