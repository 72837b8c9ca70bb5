#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "encoding/result.hpp"

namespace encoding {

// A decoded integer and the number of bytes it took.
struct Varint {
  std::uint64_t value = 0;
  std::size_t length = 0;
  friend bool operator==(const Varint&, const Varint&) = default;
};

// Unsigned LEB128: seven bits per byte, least significant group first, high bit
// set on every byte but the last. At most 10 bytes for a u64.
inline constexpr std::size_t kLeb128MaxSize = 10;
[[nodiscard]] std::size_t leb128_size(std::uint64_t value) noexcept;
void leb128_append(std::uint64_t value, std::vector<std::uint8_t>& out);
// Writes into `out` and returns the length, or value_too_large when `out` is too small.
Result<std::size_t> leb128_write(std::uint64_t value, std::span<std::uint8_t> out) noexcept;
// Decodes one value from the front of `in` (trailing bytes are left alone).
// Rejects: truncated input (last byte has the high bit set), more than 10 bytes,
// a value above 2^64-1 (overflow), and non-minimal encodings, i.e. a trailing
// zero group such as 0x80 0x00 (non_canonical), so each value has one encoding.
[[nodiscard]] Result<Varint> leb128_decode(std::span<const std::uint8_t> in) noexcept;

// QUIC variable-length integers: the two high bits of the first byte give the
// length (1, 2, 4 or 8 bytes), the rest is the value, big-endian. Values up to
// 2^62-1. Decoding accepts any length for a value, as the format allows.
inline constexpr std::uint64_t kQuicVarintMax = (std::uint64_t{1} << 62) - 1;
// 1, 2, 4 or 8; 0 when the value is above kQuicVarintMax.
[[nodiscard]] std::size_t quic_varint_size(std::uint64_t value) noexcept;
// Appends the minimal encoding and returns its length, or value_too_large.
Result<std::size_t> quic_varint_append(std::uint64_t value, std::vector<std::uint8_t>& out);
// Writes the minimal encoding into `out` and returns its length; value_too_large
// when the value is above kQuicVarintMax or `out` is too small.
Result<std::size_t> quic_varint_write(std::uint64_t value, std::span<std::uint8_t> out) noexcept;
// Decodes one value from the front of `in`; truncated when `in` is too short.
[[nodiscard]] Result<Varint> quic_varint_decode(std::span<const std::uint8_t> in) noexcept;

}  // namespace encoding
