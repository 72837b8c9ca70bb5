/*
 * Exercises the text codecs, their error codes and the error messages. A table of encode and
 * decode function pointers lets one loop round-trip all five codecs, while literal answers fix the
 * exact characters, which a round trip alone would not. Rejection tables pass through a shared
 * helper that compares the exact error, so they also pin down which check comes first when an
 * input has several faults. The final tests cover the error texts and their use in the project's
 * error type.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "encoding/hex_digit.hpp"
#include "encoding/text.hpp"

namespace {

using encoding::Bytes;
using encoding::DecodeErrc;

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Repeatable test bytes. The step 167 is odd, so the first 256 bytes are all different; the seed
// shifts the starting value, which is 7 for seed 0.
Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 167 + seed * 31 + 7) & 0xff);
  return b;
}

// The codecs share these two signatures, so plain function pointers are enough. The name appears
// in failure messages, where the loop would otherwise not show which codec failed.
struct Codec {
  const char* name;
  std::string (*encode)(encoding::ByteSpan);
  encoding::Result<Bytes> (*decode)(std::string_view);
};

const Codec kCodecs[] = {
    {"hex", encoding::hex_encode, encoding::hex_decode},
    {"zbase32", encoding::zbase32_encode, encoding::zbase32_decode},
    {"base32hex", encoding::base32hex_encode, encoding::base32hex_decode},
    {"base64", encoding::base64_encode, encoding::base64_decode},
    {"base64url", encoding::base64url_encode, encoding::base64url_decode},
};

// Every length from 0 to 70 (covering every remainder of every group size),
// with several byte patterns including all-zero and all-ones.
TEST(TextCodecs, RoundTripEveryLength) {
  for (const auto& codec : kCodecs) {
    for (std::size_t n = 0; n <= 70; ++n) {
      for (unsigned seed = 0; seed < 3; ++seed) {
        // Round 0 is all zero bits and round 1 all one bits; round 2 uses the length as its seed
        // too, so inputs of different lengths start from different bytes.
        const Bytes input = seed == 0 ? Bytes(n, 0) : seed == 1 ? Bytes(n, 0xff) : pattern(n, n);
        const std::string text = codec.encode(input);
        auto back = codec.decode(text);
        ASSERT_TRUE(back) << codec.name << " n=" << n << " text=" << text << ": "
                          << encoding::message(back.error());
        EXPECT_EQ(*back, input) << codec.name << " n=" << n;
      }
    }
  }
}

// The unpadded lengths are the bit count divided by the bits per character, rounded up by adding
// one less than the divisor; padded base64 counts whole groups of three bytes. Four bytes thus
// give 7 base32 characters, 8 in base64 and 6 in base64url.
TEST(TextCodecs, EncodedLengths) {
  for (std::size_t n = 0; n <= 40; ++n) {
    const Bytes input = pattern(n, 1);
    EXPECT_EQ(encoding::hex_encode(input).size(), 2 * n);
    EXPECT_EQ(encoding::zbase32_encode(input).size(), (8 * n + 4) / 5);
    EXPECT_EQ(encoding::base32hex_encode(input).size(), (8 * n + 4) / 5);
    EXPECT_EQ(encoding::base64_encode(input).size(), 4 * ((n + 2) / 3));
    EXPECT_EQ(encoding::base64url_encode(input).size(), (8 * n + 5) / 6);
  }
}

// Compares the encoders with literal text, so an error that an encoder and its decoder share still
// shows up. The inputs grow from zero to six bytes, which passes through each base64 remainder
// twice and all base32 remainders.
TEST(TextCodecs, KnownAnswers) {
  struct Case {
    std::string_view input, hex, base32hex, base64, base64url;
  };
  // The standard test strings for these alphabets.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "66", "co", "Zg==", "Zg"},
      {"fo", "666f", "cpng", "Zm8=", "Zm8"},
      {"foo", "666f6f", "cpnmu", "Zm9v", "Zm9v"},
      {"foob", "666f6f62", "cpnmuog", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "666f6f6261", "cpnmuoj1", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "666f6f626172", "cpnmuoj1e8", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    const Bytes in = bytes_of(c.input);
    EXPECT_EQ(encoding::hex_encode(in), c.hex);
    EXPECT_EQ(encoding::base32hex_encode(in), c.base32hex);
    EXPECT_EQ(encoding::base64_encode(in), c.base64);
    EXPECT_EQ(encoding::base64url_encode(in), c.base64url);
  }
  // These bits split into 62, 63, 62, 63, the two digits on which the base64 alphabets differ.
  const Bytes specials{0xfb, 0xff, 0xbf};
  EXPECT_EQ(encoding::base64_encode(specials), "+/+/");
  EXPECT_EQ(encoding::base64url_encode(specials), "-_-_");
  EXPECT_EQ(encoding::hex_encode(Bytes{0x00, 0xab, 0xff}), "00abff");
  // The encoder writes lower case, but the decoder takes mixed case.
  EXPECT_EQ(*encoding::hex_decode("00ABfF"), (Bytes{0x00, 0xab, 0xff}));
  // One digit at a time: both cases read, the neighbours of each range refused.
  const std::pair<char, int> digits[] = {{'0', 0},  {'9', 9},  {'a', 10},  {'f', 15},   {'A', 10},
                                         {'F', 15}, {'/', -1}, {':', -1},  {'`', -1},   {'g', -1},
                                         {'@', -1}, {'G', -1}, {'\0', -1}, {'\xff', -1}};
  for (const auto& [c, value] : digits) EXPECT_EQ(encoding::hex_digit_value(c), value) << static_cast<int>(c);
  // Goes through the digits the encoder can write and reads each one back.
  for (unsigned v = 0; v < 16; ++v)
    EXPECT_EQ(encoding::hex_digit_value(encoding::hex_digit(v)), static_cast<int>(v));
  EXPECT_EQ(encoding::hex_digit(0xab), 'b') << "only the low four bits";
  // A 32-byte digest of zeros in standard Base64: 44 characters ending in one '='.
  const std::string zeros = encoding::base64_encode(Bytes(32, 0));
  // 32 bytes are ten groups of three and two bytes over; those two give three characters and one
  // '=', which makes 40 + 4.
  EXPECT_EQ(zeros.size(), 44u);
  EXPECT_EQ(zeros.substr(42), "A=");
}

// z-base-32 is base32hex's bit layout with its own alphabet.
TEST(ZBase32, SameBitsAsBase32HexUnderItsAlphabet) {
  // Both strings list digits 0 to 31 in order, so equal positions mean equal five-bit values.
  const std::string_view from = "0123456789abcdefghijklmnopqrstuv";
  const std::string_view to = "ybndrfg8ejkmcpqxot1uwisza345h769";
  for (std::size_t n = 0; n <= 33; ++n) {
    const Bytes input = pattern(n, 5);
    std::string expected = encoding::base32hex_encode(input);
    // find always succeeds, since the base32hex encoder writes no character outside `from`.
    for (char& ch : expected) ch = to[from.find(ch)];
    EXPECT_EQ(encoding::zbase32_encode(input), expected);
  }
}

TEST(ZBase32, KeysAndCodes) {
  // 32 bytes give 52 characters; the last carries one bit and four zero bits.
  EXPECT_EQ(encoding::zbase32_encode(Bytes(32, 0)), std::string(52, 'y'));
  // 256 bits are 51 groups of five ones and a single bit. Filled up with zeros that bit becomes
  // 10000, digit 16, which is 'o'.
  EXPECT_EQ(encoding::zbase32_encode(Bytes(32, 0xff)), std::string(51, '9') + "o");
  // 10 bytes give exactly 16 characters with no spare bits.
  EXPECT_EQ(encoding::zbase32_encode(Bytes(10, 0xff)), std::string(16, '9'));
  // 0xf0 splits into 11110, digit 30 or '6', and 000, which is filled up to digit 0 or 'y'.
  EXPECT_EQ(encoding::zbase32_encode(Bytes{0xf0}), "6y");
  // The five bytes hold the digits 0 to 7 in turn, so the output is the start of the alphabet.
  EXPECT_EQ(encoding::zbase32_encode(Bytes{0x00, 0x44, 0x32, 0x14, 0xc7}), "ybndrfg8");
}

struct Reject {
  std::string_view text;
  DecodeErrc error;
};

// The assertion returns from this helper alone: an accepted input skips the rest of its table, but
// the calling test carries on. A wrong error code is recorded and the loop goes on.
void expect_rejects(const char* name, encoding::Result<Bytes> (*decode)(std::string_view),
                    std::initializer_list<Reject> cases) {
  for (const auto& c : cases) {
    auto r = decode(c.text);
    ASSERT_FALSE(r) << name << " accepted \"" << c.text << "\"";
    EXPECT_EQ(r.error(), c.error) << name << " \"" << c.text << "\": " << encoding::message(r.error());
  }
}

// Odd lengths are reported as such whatever the characters are. The entry with a zero byte passes
// its length explicitly, because a string_view made from the bare literal would end at that byte
// and hold one character.
TEST(Hex, RejectionTable) {
  expect_rejects("hex", encoding::hex_decode,
                 {
                     {"0", DecodeErrc::InvalidLength},
                     {"abc", DecodeErrc::InvalidLength},
                     {"0g", DecodeErrc::InvalidCharacter},
                     {"g0", DecodeErrc::InvalidCharacter},
                     {" 0", DecodeErrc::InvalidCharacter},
                     {"0x", DecodeErrc::InvalidCharacter},
                     {"-1", DecodeErrc::InvalidCharacter},
                     {std::string_view("0\0", 2), DecodeErrc::InvalidCharacter},
                     {"\xc3\xa9", DecodeErrc::InvalidCharacter},
                 });
}

TEST(ZBase32, RejectionTable) {
  // The entry built from std::string is a temporary that the table only views; it lives until the
  // end of this whole call, which is long enough for the helper.
  expect_rejects("zbase32", encoding::zbase32_decode,
                 {
                     // Characters that are not in the alphabet: l, v, 0, 2, upper case, others.
                     {"yl", DecodeErrc::InvalidCharacter},
                     {"yv", DecodeErrc::InvalidCharacter},
                     {"y0", DecodeErrc::InvalidCharacter},
                     {"y2", DecodeErrc::InvalidCharacter},
                     {"Yy", DecodeErrc::InvalidCharacter},
                     {"yy=", DecodeErrc::InvalidCharacter},
                     {"y y", DecodeErrc::InvalidCharacter},
                     {"yy-yy", DecodeErrc::InvalidCharacter},
                     {"\xc3\xbf", DecodeErrc::InvalidCharacter},
                     // Non-zero leftover bits.
                     {"yb", DecodeErrc::NonCanonical},  // 10 bits: 2 spare, set
                     {"9", DecodeErrc::NonCanonical},   // 5 bits, no whole byte, set
                     {std::string(51, 'y') + "b", DecodeErrc::NonCanonical},
                 });
  // The 52nd character of a 32-byte key may only be "y" or "o".
  for (char last : std::string_view("ybndrfg8ejkmcpqxot1uwisza345h769")) {
    // The last character adds one bit to the final byte and leaves four, which must be zero. Among
    // the digits 0 to 31 that holds for 0 ('y') and 16 ('o').
    auto r = encoding::zbase32_decode(std::string(51, 'y') + last);
    EXPECT_EQ(r.has_value(), last == 'y' || last == 'o') << last;
    if (r) {
      EXPECT_EQ(r->size(), 32u);
    }
  }
}

TEST(ZBase32, LengthIsLeftToTheCaller) {
  // Leftover bits that are zero are accepted whatever the length; the caller
  // checks the byte count it needs.
  EXPECT_EQ(*encoding::zbase32_decode(""), Bytes{});
  // Five zero bits make no byte, and the result is empty, not an error; base32hex refuses a single
  // character as InvalidLength.
  EXPECT_EQ(*encoding::zbase32_decode("y"), Bytes{});
  // 15 bits are one byte and seven zero bits, so the third character adds nothing.
  EXPECT_EQ(*encoding::zbase32_decode("yyy"), Bytes{0});
  // 17 characters hold 85 bits: ten bytes and five zero bits left over.
  EXPECT_EQ(encoding::zbase32_decode(std::string(17, 'y'))->size(), 10u);
}

TEST(Base32Hex, RejectionTable) {
  // The padded entry shows that '=' is noticed before the other checks. Nine characters hold 45
  // bits with 5 spare, as many as a whole character, so the length is wrong even though the bits
  // are zero. In "cpnh" the last character is 17, or 10001, and its low four bits are not all
  // zero.
  expect_rejects("base32hex", encoding::base32hex_decode,
                 {
                     {"CO", DecodeErrc::InvalidCharacter},  // upper case is not accepted
                     {"cO", DecodeErrc::InvalidCharacter},
                     {"cw", DecodeErrc::InvalidCharacter},
                     {"c_", DecodeErrc::InvalidCharacter},
                     {"co======", DecodeErrc::InvalidPadding},
                     {"c", DecodeErrc::InvalidLength},
                     {"cpn", DecodeErrc::InvalidLength},
                     {"cpnmuo", DecodeErrc::InvalidLength},
                     {"000000000", DecodeErrc::InvalidLength},
                     {"cp", DecodeErrc::NonCanonical},  // 'p' leaves bits set past the byte
                     {"cpnh", DecodeErrc::NonCanonical},
                 });
}

TEST(Base64, RejectionTable) {
  // The order of checks decides these codes. "Zg===" has five characters and fails on length,
  // while "Z===" passes that test and fails for its three '='. In "Zg==Zg==" only the final two
  // '=' are taken off as padding, so the earlier pair is found inside the body. "Zm9=" ends in 61,
  // or 111101, whose two low bits should be zero as in '8', which is 60.
  expect_rejects("base64", encoding::base64_decode,
                 {
                     {"Z", DecodeErrc::InvalidLength},
                     {"Zg", DecodeErrc::InvalidLength},  // padding is required
                     {"Zg=", DecodeErrc::InvalidLength},
                     {"Zm9vY", DecodeErrc::InvalidLength},
                     {"Zg===", DecodeErrc::InvalidLength},
                     {"Z===", DecodeErrc::InvalidPadding},
                     {"====", DecodeErrc::InvalidPadding},
                     {"Zg=A", DecodeErrc::InvalidPadding},
                     {"Z=g=", DecodeErrc::InvalidPadding},
                     {"Zg==Zg==", DecodeErrc::InvalidPadding},
                     {"Zm9v-_==", DecodeErrc::InvalidCharacter},
                     {"Zm 9", DecodeErrc::InvalidCharacter},
                     {"Zm9\n", DecodeErrc::InvalidCharacter},
                     {"Zh==", DecodeErrc::NonCanonical},  // "Zg==" with a spare bit set
                     {"Zm9=", DecodeErrc::NonCanonical},  // "Zm8=" with spare bits set
                 });
}

TEST(Base64Url, RejectionTable) {
  // "Zg==" and "+/+/" are valid for base64_decode and must fail here, the first for its padding
  // and the second for its characters. Length is judged by spare bits, since unpadded text need
  // not be a multiple of four.
  expect_rejects("base64url", encoding::base64url_decode,
                 {
                     {"Z", DecodeErrc::InvalidLength},
                     {"Zm9vY", DecodeErrc::InvalidLength},
                     {"Zg==", DecodeErrc::InvalidPadding},
                     {"Zg=", DecodeErrc::InvalidPadding},
                     {"+/+/", DecodeErrc::InvalidCharacter},
                     {"Zm.v", DecodeErrc::InvalidCharacter},
                     {"Zh", DecodeErrc::NonCanonical},
                 });
}

TEST(DecodeErrors, EveryErrorHasAFixedMessage) {
  // Written out by hand, so a new DecodeErrc value has to be added here to be covered.
  const DecodeErrc all[] = {DecodeErrc::InvalidCharacter, DecodeErrc::InvalidLength,
                             DecodeErrc::InvalidPadding,   DecodeErrc::NonCanonical,
                             DecodeErrc::Truncated,        DecodeErrc::Overflow,
                             DecodeErrc::ValueTooLarge};
  std::vector<std::string_view> seen;
  for (auto e : all) {
    const auto m = encoding::message(e);
    EXPECT_FALSE(m.empty());
    // Compares with the earlier messages, so two errors sharing one text would fail.
    for (auto s : seen) EXPECT_NE(s, m);
    seen.push_back(m);
  }
}

}  // namespace

namespace {

TEST(DecodeErrors, BecomeProjectErrors) {
  // The names expected below are the strings registered in error_domain, and the text is the one
  // message() returns, so renaming an entry there breaks this test.
  const diagnostics::Error e(DecodeErrc::NonCanonical);
  EXPECT_EQ(e.domain_name(), "DecodeError");
  EXPECT_EQ(e.case_name(), "NonCanonical");
  EXPECT_EQ(e.to_string(), encoding::message(DecodeErrc::NonCanonical));
}

}  // namespace
