/*
 * Encodes and decodes LEB128 and QUIC varints. For both, the size function decides the length, the
 * write function checks the buffer against it before storing a byte, and the append function
 * writes to a small stack buffer before growing the vector. The decoders work on their own,
 * bounded by the input and by the format's longest form.
 */
#include "encoding/varint.hpp"

namespace encoding {

std::size_t leb128_size(std::uint64_t value) noexcept {
  // Zero still takes one byte.
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

Result<std::size_t> leb128_write(std::uint64_t value, std::span<std::uint8_t> out) noexcept {
  const std::size_t n = leb128_size(value);
  if (out.size() < n) return DecodeErrc::ValueTooLarge;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    out[i] = static_cast<std::uint8_t>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  // What remains is below 0x80, so the high bit is clear and ends the value: 300 becomes 0xac,
  // then 0x02.
  out[n - 1] = static_cast<std::uint8_t>(value);
  return n;
}

void leb128_append(std::uint64_t value, std::vector<std::uint8_t>& out) {
  std::uint8_t buf[kLeb128MaxSize];
  // value() cannot fail, since the buffer holds the longest encoding of a u64.
  const std::size_t n = leb128_write(value, buf).value();
  out.insert(out.end(), buf, buf + n);
}

Result<Varint> leb128_decode(std::span<const std::uint8_t> in, unsigned bits) noexcept {
  if (bits == 0 || bits > 64) bits = 64;
  // Rounds up: 16 bits give 3 bytes, and the last then carries 16 - 14 = 2 bits.
  const std::size_t max_bytes = (bits + 6) / 7;
  // How many value bits the last allowed byte may carry.
  const unsigned last_bits = bits - 7 * static_cast<unsigned>(max_bytes - 1);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::uint8_t b = in[i];
    // last_bits is at most 7, so a set continuation bit fails here too. The loop thus stops at
    // max_bytes, and the shift below stays at 63 or less.
    if (i == max_bytes - 1 && (b >> last_bits) != 0) return DecodeErrc::Overflow;
    value |= std::uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) return Varint{value, i + 1};
  }
  return DecodeErrc::Truncated;
}

std::size_t quic_varint_size(std::uint64_t value) noexcept {
  if (value < (1u << 6)) return 1;
  if (value < (1u << 14)) return 2;
  if (value < (1u << 30)) return 4;
  if (value <= kQuicVarintMax) return 8;
  return 0;
}

Result<std::size_t> quic_varint_write(std::uint64_t value, std::span<std::uint8_t> out) noexcept {
  const std::size_t n = quic_varint_size(value);
  // Size 0 marks a value above kQuicVarintMax.
  if (n == 0 || out.size() < n) return DecodeErrc::ValueTooLarge;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (n - 1 - i)));
  // The value fits in 8n - 2 bits, so the top two bits of out[0] are still zero and can take the
  // length code.
  const std::uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  out[0] = static_cast<std::uint8_t>(out[0] | prefix);
  return n;
}

Result<std::size_t> quic_varint_append(std::uint64_t value, std::vector<std::uint8_t>& out) {
  std::uint8_t buf[8];
  auto n = quic_varint_write(value, buf);
  if (n) out.insert(out.end(), buf, buf + *n);
  return n;
}

Result<Varint> quic_varint_decode(std::span<const std::uint8_t> in) noexcept {
  if (in.empty()) return DecodeErrc::Truncated;
  // The codes 0 to 3 give 1, 2, 4 and 8 bytes. For 0x40 0x25 the code is 1, so two bytes are read
  // and the value is 37.
  const std::size_t n = std::size_t{1} << (in[0] >> 6);
  if (in.size() < n) return DecodeErrc::Truncated;
  std::uint64_t value = in[0] & 0x3f;
  for (std::size_t i = 1; i < n; ++i) value = (value << 8) | in[i];
  return Varint{value, n};
}

}  // namespace encoding
