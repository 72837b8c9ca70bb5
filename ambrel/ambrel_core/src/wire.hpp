// Compact binary serialisation used by peer messages and the kept guest list:
// unsigned LEB128 varints, fixed-size keys as raw bytes, one tag byte before
// optionals, counted byte strings, texts and lists. A thin layer over the
// kit's byte reader and writer that keeps this format's rules: a varint may be
// longer than the shortest form but its value must fit its type, and a text
// must be well-formed UTF-8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/binary.hpp"

namespace ambrel_core::wire {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

/// Thrown by MessageReader when the bytes are not a well-formed message; decoders
/// catch it and answer "no message".
struct Malformed : std::runtime_error {
  Malformed() : std::runtime_error("malformed message") {}
};

class MessageWriter {
 public:
  void varint(std::uint64_t value) { out_.write_leb128(value); }
  void byte(std::uint8_t value) { out_.write_u8(value); }
  void key(const Key& k) { out_.write_bytes(k); }
  void bytes(std::span<const std::uint8_t> b);
  void text(std::string_view t);
  void ports(const std::vector<std::uint16_t>& ports);
  void optional_u64(const std::optional<std::uint64_t>& v);

  const Bytes& data() const { return out_.buffer(); }
  Bytes take() { return out_.take(); }

 private:
  encoding::Writer out_;
};

/// Reads from a borrowed byte span. Every failure throws Malformed.
class MessageReader {
 public:
  explicit MessageReader(std::span<const std::uint8_t> in) : in_(in) {}

  /// A varint of at most `bits` bits (16, 32 or 64).
  std::uint64_t varint(int bits);
  std::uint16_t u16() { return static_cast<std::uint16_t>(varint(16)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(varint(32)); }
  std::uint64_t u64() { return varint(64); }
  std::uint8_t byte();
  bool tag();
  Key key();
  Bytes bytes();
  std::string text();  // must be valid UTF-8
  std::vector<std::uint16_t> ports();
  std::optional<std::uint64_t> optional_u64();

  std::size_t remaining() const { return in_.remaining(); }

  /// How many elements to reserve for a list announced with `count` elements
  /// of at least `min_size` bytes each, never more than `cap`.
  std::size_t reserve_hint(std::uint64_t count, std::size_t min_size, std::size_t cap) const;

 private:
  std::span<const std::uint8_t> counted();
  encoding::Reader in_;
};

}  // namespace ambrel_core::wire
