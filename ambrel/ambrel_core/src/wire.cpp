/*
 * Writes and reads the counted and optional parts of the message format. Counted values start with
 * a varint length, which the reader holds against the bytes left before it trusts it. The reader
 * turns each failed read into a Malformed exception, so decoding code can run straight on without
 * checking every step.
 */
#include "wire.hpp"

#include <algorithm>

#include "encoding/utf8.hpp"

namespace ambrel_core::wire {
namespace {

// Bridges the kit's result values to this reader's exceptions.
template <class T>
T or_malformed(encoding::Result<T> r) {
  if (!r) throw Malformed();
  return *r;
}

}  // namespace

void MessageWriter::bytes(std::span<const std::uint8_t> b) {
  varint(b.size());
  out_.write_bytes(b);
}

void MessageWriter::text(std::string_view t) {
  bytes({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
}

void MessageWriter::ports(const std::vector<std::uint16_t>& ports) {
  varint(ports.size());
  for (auto p : ports) varint(p);
}

void MessageWriter::optional_u64(const std::optional<std::uint64_t>& v) {
  if (!v) {
    byte(0);
    return;
  }
  byte(1);
  varint(*v);
}

std::uint64_t MessageReader::varint(int bits) {
  return or_malformed(in_.read_leb128(static_cast<unsigned>(bits)));
}

std::uint8_t MessageReader::byte() {
  return or_malformed(in_.read_u8());
}

bool MessageReader::tag() {
  const auto t = byte();
  // Only 0 and 1 are tags; a 2 makes the message malformed.
  if (t > 1) throw Malformed();
  return t == 1;
}

Key MessageReader::key() {
  const auto s = or_malformed(in_.read_bytes(std::tuple_size_v<Key>));
  Key k;
  std::copy(s.begin(), s.end(), k.begin());
  return k;
}

// A varint count, then that many bytes; a count beyond the bytes left is
// refused before anything is read.
std::span<const std::uint8_t> MessageReader::counted() {
  const auto n = varint(64);
  if (n > remaining()) throw Malformed();
  return or_malformed(in_.read_bytes(static_cast<std::size_t>(n)));
}

Bytes MessageReader::bytes() {
  const auto s = counted();
  return Bytes(s.begin(), s.end());
}

std::string MessageReader::text() {
  const auto s = counted();
  std::string out(s.begin(), s.end());
  if (!encoding::is_valid_utf8(out)) throw Malformed();
  return out;
}

std::size_t MessageReader::reserve_hint(std::uint64_t count, std::size_t min_size, std::size_t cap) const {
  if (min_size == 0) min_size = 1;
  // An announced count that cannot fit reserves nothing: 1000 elements of 1 byte with 10 bytes
  // left gives 0. The caller's loop then throws when the bytes run out, without a large allocation
  // first.
  if (count > remaining() / min_size) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, cap));
}

std::vector<std::uint16_t> MessageReader::ports() {
  const auto n = varint(64);
  std::vector<std::uint16_t> out;
  // The cap is 524288 ports, 1 MiB of memory; a longer list still reads, growing as it goes.
  out.reserve(reserve_hint(n, 1, (1u << 20) / sizeof(std::uint16_t)));
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(u16());
  return out;
}

std::optional<std::uint64_t> MessageReader::optional_u64() {
  if (!tag()) return std::nullopt;
  return u64();
}

}  // namespace ambrel_core::wire
