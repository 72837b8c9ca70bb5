/*
 * Checks the varint functions and the Reader and Writer built on them against literal byte
 * sequences. Tables pin down the exact bytes, the limits where an encoding grows and the error for
 * each kind of bad input, while loops cover the neighbours of powers of two. The last tests run a
 * Writer's output through a Reader and confirm that failed reads leave the position alone, a rule
 * several of their later steps depend on.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "encoding/binary.hpp"
#include "encoding/varint.hpp"

namespace {

using encoding::DecodeErrc;
using encoding::Varint;
using Bytes = std::vector<std::uint8_t>;

// Largest LEB128 input, and at the same time a value beyond what a QUIC varint can hold.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Pairs on both sides of a length change matter most here: 127 and 128, then 16383 and 16384, are
// where one more seven-bit group becomes necessary.
TEST(Leb128, KnownEncodingsRoundTrip) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {16383, {0xff, 0x7f}},
      {16384, {0x80, 0x80, 0x01}},
      {65535, {0xff, 0xff, 0x03}},
      {624485, {0xe5, 0x8e, 0x26}},
      {0xffffffffu, {0xff, 0xff, 0xff, 0xff, 0x0f}},
      {kMax64, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& c : cases) {
    Bytes out;
    encoding::leb128_append(c.value, out);
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(encoding::leb128_size(c.value), c.bytes.size());
    // Without a second argument the limit is 64 bits, which the ten-byte maximum needs.
    auto back = encoding::leb128_decode(c.bytes);
    ASSERT_TRUE(back) << c.value;
    // Varint's operator== compares the length as well as the value, so a decoder that reports the
    // wrong number of bytes fails too.
    EXPECT_EQ(*back, (Varint{c.value, c.bytes.size()}));
  }
  // Every power of two and its neighbours.
  for (int bit = 0; bit < 64; ++bit) {
    // Bit 0 gives 0, 1 and 2; bit 63 gives values up to 2^63 + 1, so none of the sums wraps.
    // Lengths change at bits 7, 14, 21 and so on, and the neighbours fall on both sides of those
    // steps.
    for (std::uint64_t v :
         {(std::uint64_t{1} << bit) - 1, std::uint64_t{1} << bit, (std::uint64_t{1} << bit) + 1}) {
      Bytes out;
      encoding::leb128_append(v, out);
      auto back = encoding::leb128_decode(out);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->value, v);
      EXPECT_EQ(back->length, out.size());
    }
  }
}

// The padded forms go right up to the byte limit for their width. In the 32-bit row the fifth byte
// 0x0f is shifted by 28, which gives 0xf0000000; in the last ten-byte row 0x01 is shifted by 63.
TEST(Leb128, LongerThanNeededIsAcceptedWhileTheValueFits) {
  struct Case {
    Bytes bytes;
    unsigned bits;
    std::uint64_t value;
  };
  const Case cases[] = {
      {{0x80, 0x00}, 64, 0},
      {{0x80, 0x00}, 16, 0},
      {{0x81, 0x80, 0x00}, 16, 1},
      {{0xff, 0xff, 0x03}, 16, 65535},
      {{0x80, 0x80, 0x80, 0x80, 0x0f}, 32, 0xf0000000u},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 64, 0},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 64, std::uint64_t{1} << 63},
      {{0x05, 0xff}, 64, 5},  // bytes after the value are not read
  };
  for (const auto& c : cases) {
    auto r = encoding::leb128_decode(c.bytes, c.bits);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a good result.
    ASSERT_TRUE(r) << "bits=" << c.bits << " " << encoding::message(r.error());
    EXPECT_EQ(r->value, c.value);
  }
}

// Separates input that stops too soon from input that is too big. Nine 0xff bytes are Truncated
// because a tenth is still allowed; with 0x02 as the tenth, a bit beyond the 64th is set and the
// result is Overflow. In the eleven-byte row the decoder already stops at the tenth byte, whose
// continuation bit is set.
TEST(Leb128, RejectionTable) {
  struct Case {
    Bytes bytes;
    unsigned bits;
    DecodeErrc error;
  };
  const Case cases[] = {
      {{}, 64, DecodeErrc::Truncated},
      {{0x80}, 64, DecodeErrc::Truncated},
      {{0xff, 0xff}, 64, DecodeErrc::Truncated},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 64, DecodeErrc::Truncated},
      // Too large for 64 bits, or an eleventh byte.
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, 64, DecodeErrc::Overflow},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 64, DecodeErrc::Overflow},
      // A 16-bit value: three bytes at most, the third at most 3.
      {{0x80, 0x80, 0x04}, 16, DecodeErrc::Overflow},
      {{0xff, 0xff, 0x7f}, 16, DecodeErrc::Overflow},
      {{0x80, 0x80, 0x80, 0x00}, 16, DecodeErrc::Overflow},
      // A 32-bit value: five bytes at most, the fifth at most 15.
      {{0xff, 0xff, 0xff, 0xff, 0x10}, 32, DecodeErrc::Overflow},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 32, DecodeErrc::Overflow},
      {{0x80, 0x80}, 16, DecodeErrc::Truncated},
  };
  for (const auto& c : cases) {
    auto r = encoding::leb128_decode(c.bytes, c.bits);
    ASSERT_FALSE(r) << "bits=" << c.bits << " size=" << c.bytes.size();
    // The exact code matters: a caller reading a stream may wait for more bytes after Truncated,
    // but more bytes cannot cure Overflow.
    EXPECT_EQ(r.error(), c.error) << "bits=" << c.bits << " size=" << c.bytes.size();
  }
}

// 16384 is 2^14, one more than two seven-bit groups can hold, so it needs three bytes: an array of
// three just fits and one of two is refused.
TEST(Leb128, WriteIntoAFixedBuffer) {
  std::uint8_t buf[3];
  auto n = encoding::leb128_write(16384, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  std::uint8_t small[2];
  auto too_small = encoding::leb128_write(16384, small);
  ASSERT_FALSE(too_small);
  EXPECT_EQ(too_small.error(), DecodeErrc::ValueTooLarge);
}

// Rows come in pairs, the largest value of one length and the smallest of the next: 63 and 64 lie
// on either side of 2^6, since two of the first byte's eight bits hold the length code.
TEST(QuicVarint, BoundariesPickTheMinimalLength) {
  struct Case {
    std::uint64_t value;
    std::size_t size;
  };
  const Case cases[] = {
      {0, 1},
      {63, 1},
      {64, 2},
      {16383, 2},
      {16384, 4},
      {(std::uint64_t{1} << 30) - 1, 4},
      {std::uint64_t{1} << 30, 8},
      {encoding::kQuicVarintMax, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoding::quic_varint_size(c.value), c.size) << c.value;
    Bytes out;
    auto n = encoding::quic_varint_append(c.value, out);
    ASSERT_TRUE(n) << c.value;
    EXPECT_EQ(*n, c.size);
    // An assertion that stops the test, because the cut below takes c.size - 1 bytes from out and
    // needs them to exist.
    ASSERT_EQ(out.size(), c.size);
    auto back = encoding::quic_varint_decode(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (Varint{c.value, c.size}));
    // One byte short is truncated.
    auto cut = encoding::quic_varint_decode(std::span(out).first(c.size - 1));
    // For one-byte values the cut input is empty, which must be reported in the same way.
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), DecodeErrc::Truncated);
  }
}

TEST(QuicVarint, KnownEncodings) {
  // The worked examples for this format, including a two-byte 37.
  struct Case {
    Bytes bytes;
    std::uint64_t value;
  };
  const Case cases[] = {
      {{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}, 151288809941952652ull},
      {{0x9d, 0x7f, 0x3e, 0x7d}, 494878333},
      {{0x7b, 0xbd}, 15293},
      {{0x25}, 37},
      {{0x40, 0x25}, 37},
  };
  for (const auto& c : cases) {
    auto r = encoding::quic_varint_decode(c.bytes);
    ASSERT_TRUE(r);
    // Both spellings of 37 give the same value but lengths 1 and 2, so the reported length is what
    // the input used, not the minimal size.
    EXPECT_EQ(*r, (Varint{c.value, c.bytes.size()}));
  }
  Bytes out;
  // This value needs all eight bytes, so its minimal encoding matches the table row. The two-byte
  // 37 could not be compared like this, as appending 37 gives the single byte 0x25.
  ASSERT_TRUE(encoding::quic_varint_append(151288809941952652ull, out));
  EXPECT_EQ(out, cases[0].bytes);
}

TEST(QuicVarint, RejectsWhatCannotBeEncodedOrDecoded) {
  Bytes out;
  // The first value is 2^62, the smallest that does not fit.
  for (std::uint64_t v : {encoding::kQuicVarintMax + 1, kMax64}) {
    EXPECT_EQ(encoding::quic_varint_size(v), 0u);
    auto r = encoding::quic_varint_append(v, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DecodeErrc::ValueTooLarge);
    // out is shared by both rounds and stays empty only if a refused append adds nothing.
    EXPECT_TRUE(out.empty());
  }
  // 16384 takes four bytes in this format. A buffer that is too short yields the same error as a
  // value that is too large.
  std::uint8_t small[3];
  auto r = encoding::quic_varint_write(16384, small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DecodeErrc::ValueTooLarge);

  // Apart from the empty one, the inputs announce 2, 4 and 8 bytes and are one byte short of that.
  const Bytes truncated[] = {{}, {0x40}, {0x80, 0, 0}, {0xc0, 0, 0, 0, 0, 0, 0}};
  for (const auto& t : truncated) {
    auto d = encoding::quic_varint_decode(t);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), DecodeErrc::Truncated);
  }
}

// Writes one item of each kind and reads them back in the same order; the format stores no types
// or separators, so order and widths have to match.
TEST(ReaderWriter, RoundTripBigEndian) {
  encoding::Writer w;
  w.write_u8(0xab).write_u16(0x1234).write_u32(0xdeadbeef).write_u64(0x0102030405060708ull);
  const Bytes blob{9, 8, 7};
  w.write_bytes(blob).write_leb128(300);
  ASSERT_TRUE(w.write_quic_varint(16384));
  // The refused write leaves no bytes behind: the expected bytes end with 0x80 0x00 0x40 0x00, the
  // four-byte form of 16384.
  EXPECT_FALSE(w.write_quic_varint(kMax64));
  const Bytes expected{0xab, 0x12, 0x34, 0xde, 0xad, 0xbe, 0xef, 1,    2,    3,    4,    5,
                       6,    7,    8,    9,    8,    7,    0xac, 0x02, 0x80, 0x00, 0x40, 0x00};
  EXPECT_EQ(w.buffer(), expected);
  EXPECT_EQ(w.size(), expected.size());

  // Kept in a named variable because the reader hands out views into it.
  const Bytes data = w.take();
  encoding::Reader r(data);
  EXPECT_EQ(*r.read_u8(), 0xab);
  EXPECT_EQ(*r.read_u16(), 0x1234);
  EXPECT_EQ(*r.read_u32(), 0xdeadbeefu);
  EXPECT_EQ(*r.read_u64(), 0x0102030405060708ull);
  auto b = r.read_bytes(3);
  ASSERT_TRUE(b);
  // std::span has no operator==, so the bytes are copied into a vector to compare.
  EXPECT_EQ(Bytes(b->begin(), b->end()), blob);
  EXPECT_EQ(*r.read_leb128(), 300u);
  EXPECT_EQ(*r.read_quic_varint(), 16384u);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.position(), data.size());
}

TEST(ReaderWriter, ReadsPastTheEndFailAndConsumeNothing) {
  const Bytes data{1, 2, 3};
  encoding::Reader r(data);
  EXPECT_EQ(r.read_u32().error(), DecodeErrc::Truncated);
  EXPECT_EQ(r.read_u64().error(), DecodeErrc::Truncated);
  EXPECT_EQ(r.read_bytes(4).error(), DecodeErrc::Truncated);
  // The largest size_t would wrap if added to a position, so this request fails only when it is
  // compared with the bytes left.
  EXPECT_EQ(r.read_bytes(std::numeric_limits<std::size_t>::max()).error(), DecodeErrc::Truncated);
  EXPECT_EQ(r.skip(4).error(), DecodeErrc::Truncated);
  EXPECT_EQ(r.remaining(), 3u);
  // Gets the first two bytes, which shows that none of the failed reads above moved the position.
  EXPECT_EQ(*r.read_u16(), 0x0102);
  EXPECT_EQ(r.read_u16().error(), DecodeErrc::Truncated);
  EXPECT_EQ(r.position(), 2u);
  EXPECT_EQ(*r.read_u8(), 3);
  EXPECT_EQ(r.read_u8().error(), DecodeErrc::Truncated);
  // Asking for no bytes succeeds even at the end of the data.
  EXPECT_TRUE(r.read_bytes(0));

  // 0xc0 announces eight bytes where three exist. After skipping two, the lone 0x80 promises
  // another byte that is not there.
  const Bytes bad_varints{0xc0, 0x00, 0x80};
  encoding::Reader v(bad_varints);
  EXPECT_EQ(v.read_quic_varint().error(), DecodeErrc::Truncated);
  EXPECT_EQ(v.position(), 0u);
  ASSERT_TRUE(v.skip(2));
  EXPECT_EQ(v.read_leb128().error(), DecodeErrc::Truncated);
  EXPECT_EQ(v.position(), 2u);
  EXPECT_EQ(v.rest().size(), 1u);

  const Bytes port{0x80, 0x80, 0x04};
  encoding::Reader p(port);
  // As a 16-bit value the third byte may be at most 3, so 4 overflows. Nothing is consumed, so the
  // same bytes can be read again with 32 bits, where 4 shifted by 14 gives 0x10000.
  EXPECT_EQ(p.read_leb128(16).error(), DecodeErrc::Overflow);
  EXPECT_EQ(*p.read_leb128(32), 0x10000u);
}

}  // namespace
