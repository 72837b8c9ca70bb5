#include "ambrel_core/wire.hpp"

#include <algorithm>
#include <string_view>

#include "encoding/utf8.hpp"

namespace ambrel_core::wire {

void Writer::varint(std::uint64_t value) {
  while (value >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(value));
}

void Writer::bytes(std::span<const std::uint8_t> b) {
  varint(b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

void Writer::text(std::string_view t) {
  varint(t.size());
  out_.insert(out_.end(), t.begin(), t.end());
}

void Writer::ports(const std::vector<std::uint16_t>& ports) {
  varint(ports.size());
  for (auto p : ports) varint(p);
}

void Writer::optional_u64(const std::optional<std::uint64_t>& v) {
  if (!v) {
    byte(0);
    return;
  }
  byte(1);
  varint(*v);
}

std::span<const std::uint8_t> Reader::take(std::size_t n) {
  if (remaining() < n) throw Malformed{};
  auto out = in_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::uint64_t Reader::varint(int bits) {
  // A value of `bits` bits takes at most ceil(bits / 7) bytes; the last byte
  // of a maximal-length varint may only carry the bits that are left.
  const int max_bytes = (bits + 6) / 7;
  std::uint64_t value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    const std::uint8_t b = byte();
    const std::uint64_t group = b & 0x7f;
    const int shift = 7 * i;
    if (i == max_bytes - 1) {
      const int left = bits - shift;
      if ((b & 0x80) != 0 || group >= (std::uint64_t{1} << left)) throw Malformed{};
      return value | (group << shift);
    }
    value |= group << shift;
    if ((b & 0x80) == 0) return value;
  }
  throw Malformed{};
}

std::uint8_t Reader::byte() {
  return take(1)[0];
}

bool Reader::tag() {
  const auto t = byte();
  if (t > 1) throw Malformed{};
  return t == 1;
}

Key Reader::key() {
  Key k;
  auto s = take(k.size());
  std::copy(s.begin(), s.end(), k.begin());
  return k;
}

Bytes Reader::bytes() {
  const auto n = varint(64);
  if (n > remaining()) throw Malformed{};
  auto s = take(static_cast<std::size_t>(n));
  return Bytes(s.begin(), s.end());
}

std::string Reader::text() {
  const auto n = varint(64);
  if (n > remaining()) throw Malformed{};
  auto s = take(static_cast<std::size_t>(n));
  if (!valid_utf8(s)) throw Malformed{};
  return std::string(s.begin(), s.end());
}

std::size_t Reader::reserve_hint(std::uint64_t count, std::size_t min_size, std::size_t cap) const {
  if (min_size == 0) min_size = 1;
  if (count > remaining() / min_size) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, cap));
}

std::vector<std::uint16_t> Reader::ports() {
  const auto n = varint(64);
  std::vector<std::uint16_t> out;
  out.reserve(reserve_hint(n, 1, (1u << 20) / sizeof(std::uint16_t)));
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(u16());
  return out;
}

std::optional<std::uint64_t> Reader::optional_u64() {
  if (!tag()) return std::nullopt;
  return u64();
}

bool valid_utf8(std::span<const std::uint8_t> s) {
  return encoding::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

}  // namespace ambrel_core::wire
