/*
 * Decodes DER elements one at a time, with read checking tag and length and the integer readers
 * interpreting the contents it returns.
 */
#include "der.hpp"

namespace security_feature::der {

std::optional<std::uint8_t> Reader::peek() const {
  if (r_.empty()) return std::nullopt;
  return r_.rest()[0];
}

std::optional<std::span<const std::uint8_t>> Reader::read(std::uint8_t tag) {
  // Works on a second reader, so r_ moves only after the whole element has proved readable.
  encoding::Reader probe(r_.rest());
  auto t = probe.read_u8();
  if (!t || *t != tag) return std::nullopt;
  auto first = probe.read_u8();
  if (!first) return std::nullopt;
  std::size_t length = 0;
  if (*first < 0x80) {
    length = *first;
  } else {
    std::size_t n = *first & 0x7f;
    if (n == 0 || n > 4) return std::nullopt;  // indefinite or absurd lengths
    for (std::size_t i = 0; i < n; ++i) {
      auto b = probe.read_u8();
      if (!b) return std::nullopt;
      // Big-endian: the bytes 82 01 0a give n = 2 and a length of 1 * 256 + 10 = 266.
      length = (length << 8) | *b;
    }
    if (length < 0x80) return std::nullopt;  // not the shortest form
  }
  auto body = probe.read_bytes(length);
  if (!body) return std::nullopt;
  (void)r_.skip(probe.position());
  return *body;
}

std::optional<std::span<const std::uint8_t>> Reader::read_unsigned() {
  auto v = read(kInteger);
  if (!v || v->empty() || ((*v)[0] & 0x80)) return std::nullopt;
  auto s = *v;
  while (s.size() > 1 && s[0] == 0) s = s.subspan(1);
  return s;
}

std::optional<std::uint64_t> Reader::read_small() {
  auto v = read_unsigned();
  // Leading zeros are already gone, so nine content bytes that start with 00 still fit.
  if (!v || v->size() > 8) return std::nullopt;
  std::uint64_t out = 0;
  for (auto b : *v) out = (out << 8) | b;
  return out;
}

}  // namespace security_feature::der
