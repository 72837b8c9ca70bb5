/*
 * Reads and writes big-endian integers, raw bytes and varints, the first over a byte view with a
 * position, the second over a growing vector. A read checks what is left before it touches the
 * data and moves the position only on success, so a failed read can be tried again as another
 * kind. The varint reads hand the unread tail to the decoders and advance by the length these
 * report.
 */
#include "encoding/binary.hpp"

#include "encoding/varint.hpp"

namespace encoding {

namespace {

template <typename T>
Result<T> read_be(std::span<const std::uint8_t> data, std::size_t& pos) noexcept {
  // Comparing what is left, instead of pos + sizeof(T) with the size, cannot wrap while pos stays
  // within the data, which each advance here preserves.
  if (data.size() - pos < sizeof(T)) return DecodeErrc::Truncated;
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | data[pos + i]);
  pos += sizeof(T);
  return v;
}

template <typename T>
void write_be(std::vector<std::uint8_t>& buf, T v) {
  // Counts down to the lowest byte, so 0x1234 is pushed as 0x12, 0x34.
  for (std::size_t i = sizeof(T); i-- > 0;) buf.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

Result<std::uint8_t> Reader::read_u8() noexcept {
  return read_be<std::uint8_t>(data_, pos_);
}
Result<std::uint16_t> Reader::read_u16() noexcept {
  return read_be<std::uint16_t>(data_, pos_);
}
Result<std::uint32_t> Reader::read_u32() noexcept {
  return read_be<std::uint32_t>(data_, pos_);
}
Result<std::uint64_t> Reader::read_u64() noexcept {
  return read_be<std::uint64_t>(data_, pos_);
}

// The result is a view into the reader's input, not a copy, so it must not outlive those bytes.
Result<std::span<const std::uint8_t>> Reader::read_bytes(std::size_t n) noexcept {
  if (remaining() < n) return DecodeErrc::Truncated;
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<std::size_t> Reader::skip(std::size_t n) noexcept {
  if (remaining() < n) return DecodeErrc::Truncated;
  pos_ += n;
  return n;
}

Result<std::uint64_t> Reader::read_quic_varint() noexcept {
  auto r = quic_varint_decode(rest());
  if (!r) return r.error();
  pos_ += r->length;
  return r->value;
}

Result<std::uint64_t> Reader::read_leb128(unsigned bits) noexcept {
  auto r = leb128_decode(rest(), bits);
  if (!r) return r.error();
  pos_ += r->length;
  return r->value;
}

Writer& Writer::write_u8(std::uint8_t v) {
  buf_.push_back(v);
  return *this;
}
Writer& Writer::write_u16(std::uint16_t v) {
  write_be(buf_, v);
  return *this;
}
Writer& Writer::write_u32(std::uint32_t v) {
  write_be(buf_, v);
  return *this;
}
Writer& Writer::write_u64(std::uint64_t v) {
  write_be(buf_, v);
  return *this;
}
Writer& Writer::write_bytes(std::span<const std::uint8_t> bytes) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return *this;
}
Writer& Writer::write_leb128(std::uint64_t v) {
  leb128_append(v, buf_);
  return *this;
}
// Returns a Result instead of *this, so it ends a chain of writes; a value that is too large
// leaves buf_ as it was.
Result<std::size_t> Writer::write_quic_varint(std::uint64_t v) {
  return quic_varint_append(v, buf_);
}

}  // namespace encoding
