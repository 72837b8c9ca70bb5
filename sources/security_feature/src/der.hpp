#pragma once
// A reader of DER (the subset key files use), over the kit's byte reader.
// Every read checks the tag and that the length stays inside what is left.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "encoding/binary.hpp"

namespace security_feature::der {

enum Tag : std::uint8_t {
  kInteger = 0x02,
  kBitString = 0x03,
  kOctetString = 0x04,
  kNull = 0x05,
  kOid = 0x06,
  kSequence = 0x30,
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : r_(data) {}

  /// The contents of the next element if it has `tag`; nothing (consuming nothing) otherwise.
  std::optional<std::span<const std::uint8_t>> read(std::uint8_t tag);
  /// The tag of the next element, if any.
  std::optional<std::uint8_t> peek() const;
  /// A non-negative INTEGER's magnitude, without leading zeros; nothing for a negative one.
  std::optional<std::span<const std::uint8_t>> read_unsigned();
  /// A small non-negative INTEGER.
  std::optional<std::uint64_t> read_small();
  bool empty() const { return r_.empty(); }

 private:
  encoding::Reader r_;
};

}  // namespace security_feature::der
