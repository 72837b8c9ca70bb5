#pragma once
// The one byte reader and writer of the tree: big-endian integers, byte runs and variable-length
// integers. Domain readers (a DNS message, a QUIC frame, an engine record) are thin adapters over
// Reader and keep only their own rules. A failed read consumes nothing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "encoding/result.hpp"

namespace encoding {

// Reads big-endian integers and byte runs from a span. A read that would go past
// the end fails with `Truncated` and consumes nothing.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) noexcept : data_(data) {}

  Result<std::uint8_t> read_u8() noexcept;
  Result<std::uint16_t> read_u16() noexcept;
  Result<std::uint32_t> read_u32() noexcept;
  Result<std::uint64_t> read_u64() noexcept;
  // A view of the next n bytes, valid as long as the underlying data.
  Result<std::span<const std::uint8_t>> read_bytes(std::size_t n) noexcept;
  Result<std::uint64_t> read_quic_varint() noexcept;
  // An unsigned LEB128 value of at most `bits` bits (see leb128_decode).
  Result<std::uint64_t> read_leb128(unsigned bits = 64) noexcept;
  // Skips n bytes; Truncated (consuming nothing) when fewer remain.
  Result<std::size_t> skip(std::size_t n) noexcept;

  [[nodiscard]] std::size_t remaining() const noexcept { return data_.size() - pos_; }
  [[nodiscard]] bool empty() const noexcept { return remaining() == 0; }
  [[nodiscard]] std::size_t position() const noexcept { return pos_; }
  [[nodiscard]] std::span<const std::uint8_t> rest() const noexcept { return data_.subspan(pos_); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Appends big-endian integers and byte runs to a byte vector.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::vector<std::uint8_t> initial) : buf_(std::move(initial)) {}

  Writer& write_u8(std::uint8_t v);
  Writer& write_u16(std::uint16_t v);
  Writer& write_u32(std::uint32_t v);
  Writer& write_u64(std::uint64_t v);
  Writer& write_bytes(std::span<const std::uint8_t> bytes);
  Writer& write_leb128(std::uint64_t v);
  // ValueTooLarge (writing nothing) above 2^62-1.
  Result<std::size_t> write_quic_varint(std::uint64_t v);

  [[nodiscard]] std::size_t size() const noexcept { return buf_.size(); }
  [[nodiscard]] const std::vector<std::uint8_t>& buffer() const noexcept { return buf_; }
  [[nodiscard]] std::vector<std::uint8_t> take() noexcept { return std::move(buf_); }

 private:
  std::vector<std::uint8_t> buf_;
};

}  // namespace encoding
