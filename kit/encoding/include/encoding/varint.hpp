#pragma once
// Variable-length integers: unsigned LEB128 and QUIC's two-bit-prefixed form, each with its size,
// append, write-into-a-buffer and decode. A decode reads one value from the front of its input.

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
// Writes into `out` and returns the length, or ValueTooLarge when `out` is too small.
Result<std::size_t> leb128_write(std::uint64_t value, std::span<std::uint8_t> out) noexcept;
// Decodes one value of at most `bits` bits (1 to 64) from the front of `in`;
// bytes after it are left alone. Longer than minimal encodings are accepted
// (0x80 0x00 reads as 0) up to ceil(bits/7) bytes, as long as the value fits:
// the last byte of a 3-byte 16-bit varint must be at most 3, of a 5-byte 32-bit
// varint at most 15, of a 10-byte 64-bit varint at most 1. More bytes, or a
// larger last byte, is Overflow; input ending while the high bit is set is
// Truncated.
[[nodiscard]] Result<Varint> leb128_decode(std::span<const std::uint8_t> in, unsigned bits = 64) noexcept;

// QUIC variable-length integers: the two high bits of the first byte give the
// length (1, 2, 4 or 8 bytes), the rest is the value, big-endian. Values up to
// 2^62-1. Decoding accepts any length for a value, as the format allows.
inline constexpr std::uint64_t kQuicVarintMax = (std::uint64_t{1} << 62) - 1;
// 1, 2, 4 or 8; 0 when the value is above kQuicVarintMax.
[[nodiscard]] std::size_t quic_varint_size(std::uint64_t value) noexcept;
// Appends the minimal encoding and returns its length, or ValueTooLarge.
Result<std::size_t> quic_varint_append(std::uint64_t value, std::vector<std::uint8_t>& out);
// Writes the minimal encoding into `out` and returns its length; ValueTooLarge
// when the value is above kQuicVarintMax or `out` is too small.
Result<std::size_t> quic_varint_write(std::uint64_t value, std::span<std::uint8_t> out) noexcept;
// Decodes one value from the front of `in`; Truncated when `in` is too short.
[[nodiscard]] Result<Varint> quic_varint_decode(std::span<const std::uint8_t> in) noexcept;

}  // namespace encoding
