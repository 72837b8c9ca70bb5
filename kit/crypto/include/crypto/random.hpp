#pragma once
// Bytes and numbers from the operating system's secure random source (libsodium). Thread-safe;
// never fails (the process stops when no secure source exists, see ensure_initialized).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/bytes.hpp"

namespace crypto {

// Fills `out` with bytes from the operating system's secure random source.
void random_fill(std::span<std::uint8_t> out) noexcept;
[[nodiscard]] Bytes random_bytes(std::size_t n);
// A uniformly distributed value in [0, upper_bound); 0 when upper_bound is 0.
[[nodiscard]] std::uint32_t random_uniform(std::uint32_t upper_bound) noexcept;

template <std::size_t N>
[[nodiscard]] std::array<std::uint8_t, N> random_array() noexcept {
  std::array<std::uint8_t, N> out;
  random_fill(out);
  return out;
}

}  // namespace crypto
