/*
 * Checks endpoint keys against published vectors and against edge cases of the curve encoding.
 * Small helpers build 32-byte little-endian encodings, which the tests feed to
 * PublicKey::from_bytes as keys or splice into a valid signature, where bytes 0 to 31 hold R and
 * bytes 32 to 63 hold the scalar s. The rejection test first proves that the untouched signature
 * verifies, so a later failure can be put down to the edit. Secrets come from the vector table,
 * except for one generated at random.
 */
#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "encoding/text.hpp"
#include "pellok_base/key.hpp"

namespace pellok_base {
namespace {

std::vector<std::uint8_t> hex(std::string_view s) {
  return encoding::hex_decode(s).value();
}

template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view s) {
  auto v = hex(s);
  std::array<std::uint8_t, N> a{};
  // EXPECT rather than ASSERT, because a function that returns a value cannot use the fatal form.
  // The copy is clamped to the shorter length, so a wrong-sized constant fails the test without
  // overrunning the array; missing bytes stay zero.
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

struct Rfc8032Vector {
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
constexpr Rfc8032Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "05"
     "95bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb"
     "4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
     "97"
     "16ed28dc027beceea1ec40a"},
};

TEST(EndpointKeys, Rfc8032VectorsSignAndVerify) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.public_key);
    const auto sk = SecretKey::from_bytes(arr<32>(v.secret));
    EXPECT_EQ(encoding::hex_encode(sk.public_key().bytes()), v.public_key);
    const auto msg = hex(v.message);
    // Ed25519 derives its nonce from the key and message, not from a random source, so the whole
    // signature can be compared with the published one.
    const auto sig = sk.sign(msg);
    EXPECT_EQ(encoding::hex_encode(sig), v.signature);
    EXPECT_EQ(sk.sign(msg), sig) << "signing is deterministic";
    const auto pk = PublicKey::from_bytes(arr<32>(v.public_key));
    ASSERT_TRUE(pk);
    EXPECT_TRUE(pk->verify(msg, sig));
  }
}

// The field prime p = 2^255 - 19 plus a small number, little-endian (a y at or above p).
std::array<std::uint8_t, 32> above_prime(std::uint8_t plus) {
  std::array<std::uint8_t, 32> a;
  a.fill(0xff);
  // Only the lowest byte changes and no carry is passed on, so the result lies above p only for
  // plus from 1 to 0x12, where 0xed becomes 0xff. A larger value wraps: 0xff gives 0xec, which is
  // p - 1.
  a[0] = static_cast<std::uint8_t>(0xed + plus);
  a[31] = 0x7f;
  return a;
}

std::array<std::uint8_t, 32> small_y(std::uint8_t y, bool sign = false) {
  std::array<std::uint8_t, 32> a{};
  a[0] = y;
  // The top bit of the last byte is not part of y; it carries the sign of x.
  if (sign) a[31] = 0x80;
  return a;
}

TEST(EndpointKeys, FromBytesAcceptsExactlyCurvePoints) {
  struct Case {
    const char* name;
    std::array<std::uint8_t, 32> bytes;
    bool accepted;
  };
  // Acceptance means that y has a matching x on the curve and nothing more: small-order points and
  // unreduced values pass here, and small-order keys are left for verify to refuse.
  const Case cases[] = {
      {"neutral element (y = 1)", small_y(1), true},
      {"neutral element with sign bit (x = 0)", small_y(1, true), true},
      {"y = 0 (order 4)", small_y(0), true},
      {"y = p - 1 (order 2)", above_prime(0xff), true},  // 0xed + 0xff wraps to 0xec
      {"y = p + 1 (neutral element, not reduced in storage)", above_prime(1), true},
      {"y = p + 3 (non-canonical y of a curve point)", above_prime(3), true},
      {"y = 3", small_y(3), true},
      {"y = 2 (no curve point)", small_y(2), false},
      {"y = 7 (no curve point)", small_y(7, true), false},
      {"y = p + 2 (no curve point)", above_prime(2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = PublicKey::from_bytes(c.bytes);
    EXPECT_EQ(static_cast<bool>(key), c.accepted);
    if (key) {
      EXPECT_EQ(key->bytes(), c.bytes) << "the stored bytes stay as given";
    } else {
      EXPECT_TRUE(key.error().is(KeyParseErrc::InvalidKeyData));
      EXPECT_EQ(key.error().to_string(), "data is not a valid public key");
    }
  }
  EXPECT_FALSE(PublicKey::from_slice(std::vector<std::uint8_t>(31, 1)));
}

// Adds the group order L to a little-endian scalar, byte by byte with a carry. The final carry is
// dropped, so the sum must stay below 2^256; a valid s is below L, itself under 2^253, which
// leaves ample room.
std::array<std::uint8_t, 32> add_group_order(std::span<const std::uint8_t, 32> s) {
  static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  std::array<std::uint8_t, 32> out{};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = s[i] + kL[i] + carry;
    out[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return out;
}

TEST(EndpointKeys, StrictVerificationRejections) {
  const auto sk = SecretKey::from_bytes(arr<32>(kVectors[1].secret));
  const auto& pk = sk.public_key();
  const std::vector<std::uint8_t> msg = {'h', 'e', 'l', 'l', 'o'};
  const Signature good = sk.sign(msg);
  ASSERT_TRUE(pk.verify(msg, good));

  const auto identity = *PublicKey::from_bytes(small_y(1));
  const auto order_four = *PublicKey::from_bytes(small_y(0));

  struct Case {
    const char* name;
    PublicKey key;
    Signature sig;
    SignatureCauseErrc cause;
  };
  std::vector<Case> cases;
  {
    Signature s = good;
    // The base point B has order L, so [s + L]B equals [s]B and only a range check on s can tell
    // this second form from the original.
    const auto bigger = add_group_order(std::span(good).last<32>());
    std::copy(bigger.begin(), bigger.end(), s.begin() + 32);
    cases.push_back({"s + L (equation would hold)", pk, s, SignatureCauseErrc::MalformedScalar});
  }
  {
    Signature s = good;
    const std::array<std::uint8_t, 32> zero{};
    const auto l = add_group_order(zero);
    std::copy(l.begin(), l.end(), s.begin() + 32);
    cases.push_back({"s = L", pk, s, SignatureCauseErrc::MalformedScalar});
  }
  {
    Signature s = good;
    s[63] |= 0x80;
    cases.push_back({"top bit of s set", pk, s, SignatureCauseErrc::MalformedScalar});
  }
  {
    Signature s = good;
    const auto r = above_prime(3);
    std::copy(r.begin(), r.end(), s.begin());
    cases.push_back({"R a non-canonical encoding (y = p + 3)", pk, s, SignatureCauseErrc::Equation});
  }
  {
    Signature s = good;
    const auto r = small_y(2);
    std::copy(r.begin(), r.end(), s.begin());
    cases.push_back({"R not a curve point", pk, s, SignatureCauseErrc::Equation});
  }
  {
    Signature s = good;
    const auto r = small_y(1);
    std::copy(r.begin(), r.end(), s.begin());
    cases.push_back({"R the neutral element", pk, s, SignatureCauseErrc::Equation});
  }
  {
    Signature s = good;
    const auto r = above_prime(0xff);
    std::copy(r.begin(), r.end(), s.begin());
    cases.push_back({"R of order 2", pk, s, SignatureCauseErrc::Equation});
  }
  {
    // Under the neutral element as key, R = [s]B verifies the cofactorless equation.
    Signature s{};
    // With s = 1, R must be the base point itself, whose encoding is 0x58 followed by 31 bytes of
    // 0x66. The neutral key adds nothing to the equation, so this signature would fit any message
    // unless small-order keys are refused.
    s[32] = 1;
    std::array<std::uint8_t, 32> b;
    b.fill(0x66);
    b[0] = 0x58;
    std::copy(b.begin(), b.end(), s.begin());
    cases.push_back({"small-order key (neutral element)", identity, s, SignatureCauseErrc::Equation});
    cases.push_back({"small-order key (order 4)", order_four, good, SignatureCauseErrc::Equation});
  }
  for (std::size_t i = 0; i < 64; ++i) {
    Signature s = good;
    s[i] ^= 0x01;
    cases.push_back({"edited signature byte", pk, s, SignatureCauseErrc::Equation});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = c.key.verify(msg, c.sig);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(SignatureErrc::SignatureError));
    EXPECT_EQ(r.error().to_string(), "Invalid signature");
    ASSERT_NE(r.error().source(), nullptr);
    // The outer error reads the same for each case; the source tells the causes apart, and its
    // kind is checked only for malformed scalars.
    if (c.cause == SignatureCauseErrc::MalformedScalar) {
      EXPECT_TRUE(r.error().source()->is(SignatureCauseErrc::MalformedScalar));
    }
  }
  for (std::size_t i = 0; i < msg.size(); ++i) {
    auto edited = msg;
    edited[i] ^= 0x20;
    EXPECT_FALSE(pk.verify(edited, good)) << "message byte " << i;
  }
  const auto other = SecretKey::from_bytes(arr<32>(kVectors[0].secret));
  EXPECT_FALSE(other.public_key().verify(msg, good));
}

TEST(EndpointKeys, EmptyMessageSignsAndVerifies) {
  const auto sk = SecretKey::generate();
  const auto sig = sk.sign({});
  EXPECT_TRUE(sk.public_key().verify({}, sig));
  EXPECT_EQ(sk.sign({}), sig);
}

TEST(EndpointKeys, TextForms) {
  std::array<std::uint8_t, 32> bytes{};
  const std::uint8_t head[] = {0x01, 0x23, 0x45, 0x67, 0x89};
  std::copy(std::begin(head), std::end(head), bytes.begin());
  bytes[0] = 0x01;
  // Find a curve point with these leading bytes by varying the last byte.
  std::optional<PublicKey> key;
  // Not every y lies on the curve, so a fixed pattern might be refused. The loop stops at the
  // first accepted last byte; the five leading bytes, which the short form shows, stay fixed.
  for (int last = 0; last < 256 && !key; ++last) {
    bytes[31] = static_cast<std::uint8_t>(last);
    auto r = PublicKey::from_bytes(bytes);
    if (r) key = *r;
  }
  ASSERT_TRUE(key);
  EXPECT_EQ(key->fmt_short(), "0123456789");
  const std::string dbg = key->debug();
  EXPECT_EQ(dbg.size(), std::string("PublicKey()").size() + 64);
  EXPECT_EQ(dbg.substr(0, 20), "PublicKey(0123456789");
  // 256 bits in groups of five need 52 characters, the last group padded.
  EXPECT_EQ(key->to_z32().size(), 52u);
  EXPECT_EQ(key->to_base32hex().size(), 52u);

  const auto zero = *PublicKey::from_bytes(small_y(1));
  EXPECT_EQ(zero.debug(), "PublicKey(0100000000000000000000000000000000000000000000000000000000000000)");
  // Byte 0x01 splits into 00000 and 001, the latter completed by two zero bits of the next byte to
  // 00100 = 4: the first two characters are therefore y and r, or 0 and 4 in base32hex.
  EXPECT_EQ(zero.to_z32(), "yryyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy");
  EXPECT_EQ(zero.to_base32hex(), "0400000000000000000000000000000000000000000000000000");
  // z-base-32 alphabet "ybndrfg8ejkmcpqxot1uwisza345h769", base32hex "0123456789abcdefghijklmnopqrstuv".
  const auto sk = SecretKey::from_bytes(arr<32>(kVectors[0].secret));
  EXPECT_EQ(sk.public_key().to_z32(), "47pjoycnsrfmxikm95jh13y88e8qnhzu5kungjpxyepgt7a8krpy");

  std::ostringstream os;
  os << sk;
  // Neither output route may reveal the secret bytes.
  EXPECT_EQ(os.str(), "SecretKey(..)");
  EXPECT_EQ(sk.debug(), "SecretKey(..)");
}

TEST(EndpointKeys, EqualityAndHashFollowBytes) {
  const auto a = SecretKey::from_bytes(arr<32>(kVectors[0].secret)).public_key();
  // Rebuilding the key from its bytes gives a separate object, so equality and hash cannot rest on
  // identity.
  const auto b = *PublicKey::from_bytes(a.bytes());
  const auto c = SecretKey::from_bytes(arr<32>(kVectors[1].secret)).public_key();
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(std::hash<PublicKey>{}(a), std::hash<PublicKey>{}(b));
}

}  // namespace
}  // namespace pellok_base
