// Reading the value encoding of the engine's boundary (ambrel_core/ffi.h):
// big-endian integers; byte strings, texts and lists after a signed 32-bit
// count; optionals after a tag byte. Both sides read it, the engine its
// arguments and the application its results and errors, with one reader. What a failure becomes
// is each side's own (the engine's lifts fail with fixed texts that carry the
// numbers, the application throws its error kinds), so each side names its
// failures as the reader's parameter.
//
// `Failures` provides three static functions that throw and never return:
//   short_read(remaining, needed)  a value needs more bytes than are left;
//   negative_count(count)          a count below zero;
//   bad_tag(tag)                   an optional's tag byte that is neither 0 nor 1.
//
// Threading: a reader belongs to one thread; the bytes must outlive it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "encoding/binary.hpp"

namespace ambrel_core_values {

template <class Failures>
class ValueReader {
 public:
  explicit ValueReader(std::span<const std::uint8_t> bytes) : in_(bytes) {}

  // A fixed-width read that fails consumes nothing.
  std::uint8_t u8() { return fixed(in_.read_u8(), 1); }
  std::uint16_t u16() { return fixed(in_.read_u16(), 2); }
  std::int32_t i32() { return static_cast<std::int32_t>(fixed(in_.read_u32(), 4)); }
  std::uint64_t u64() { return fixed(in_.read_u64(), 8); }
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }

  /// A count of bytes or elements: a signed 32-bit integer that is not negative.
  std::int32_t count() {
    const auto n = i32();
    if (n < 0) Failures::negative_count(n);
    return n;
  }

  /// A counted run of bytes, viewed in place. It is read byte by byte: a
  /// short buffer gives up the bytes that are there, then fails at the first
  /// one that is not (0 remaining, 1 needed).
  std::span<const std::uint8_t> run() {
    const auto n = static_cast<std::size_t>(count());
    const auto present = std::min(n, in_.remaining());
    const auto s = *in_.read_bytes(present);
    if (present < n) Failures::short_read(in_.remaining(), 1);
    return s;
  }

  /// A byte string: a counted run, copied out.
  std::vector<std::uint8_t> bytes() {
    const auto s = run();
    return std::vector<std::uint8_t>(s.begin(), s.end());
  }

  /// An optional's tag byte: false for 0 (absent), true for 1 (a value follows).
  bool tag() {
    const auto t = u8();
    if (t > 1) Failures::bad_tag(t);
    return t == 1;
  }

  std::size_t remaining() const { return in_.remaining(); }
  bool empty() const { return in_.empty(); }

 private:
  template <class T>
  T fixed(const encoding::Result<T>& r, std::size_t width) {
    if (!r) Failures::short_read(in_.remaining(), width);
    return *r;
  }

  encoding::Reader in_;
};

}  // namespace ambrel_core_values
