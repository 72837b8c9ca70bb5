/*
 * Pins the DER encoding of an Ed25519 public key and compares the two parsers that read it back.
 * One test checks the encoder's output against literal bytes. The other starts from good or odd
 * keys, damages some of the encodings, and runs each through ed25519_from_spki, which lets
 * small-order points pass, and peer_key_from_spki, which refuses them.
 */
#include "tls/raw_public_key.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tls {
namespace {

crypto::Ed25519PublicKey key_of(std::uint8_t fill) {
  crypto::Ed25519Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = fill;
  return crypto::ed25519_public_key(seed.span());
}

std::vector<std::uint8_t> spki_of(std::array<std::uint8_t, 32> key) {
  const auto der = ed25519_spki_der(key);
  return {der.begin(), der.end()};
}

TEST(RawPublicKey, EncodingIsTheFixedPrefixAndTheKey) {
  const auto der = ed25519_spki_der(std::array<std::uint8_t, 32>{});
  const std::array<std::uint8_t, 12> prefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                               0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), der.begin()));
  EXPECT_TRUE(std::all_of(der.begin() + 12, der.end(), [](std::uint8_t b) { return b == 0; }));
  // The algorithm identifier lies inside the prefix, from its fifth byte, so the constant and the
  // encoder cannot drift apart.
  EXPECT_TRUE(std::equal(kEd25519AlgorithmId.begin(), kEd25519AlgorithmId.end(), der.begin() + 4));
}

TEST(RawPublicKey, ParsersTellEveryKindOfBadKeyApart) {
  const auto good = key_of(7);
  std::array<std::uint8_t, 32> identity{};  // the neutral element: order 1
  identity[0] = 1;
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point[0] = 2;
  auto wrong_oid = spki_of(good);
  // Index 8 holds 0x70 in the prefix above. Length and key stay as in the good encoding, so the
  // algorithm is the one thing left to refuse.
  wrong_oid[8] = 0x71;  // Ed448's OID
  auto short_der = spki_of(good);
  short_der.pop_back();
  auto long_der = spki_of(good);
  long_der.push_back(0);
  // An empty optional means that the parser must accept the encoding. The two columns differ just
  // in the small-order rows.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> der;
    std::optional<PeerKeyErrc> structural;  // ed25519_from_spki
    std::optional<PeerKeyErrc> strict;      // peer_key_from_spki
  };
  const Case cases[] = {
      {"a real key", spki_of(good), std::nullopt, std::nullopt},
      {"the all-zero key (order 4)", spki_of({}), std::nullopt, PeerKeyErrc::SmallOrder},
      {"the neutral element", spki_of(identity), std::nullopt, PeerKeyErrc::SmallOrder},
      {"no curve point", spki_of(not_a_point), PeerKeyErrc::NotACurvePoint, PeerKeyErrc::NotACurvePoint},
      {"another algorithm", wrong_oid, PeerKeyErrc::NotEd25519Spki, PeerKeyErrc::NotEd25519Spki},
      {"one byte short", short_der, PeerKeyErrc::NotEd25519Spki, PeerKeyErrc::NotEd25519Spki},
      {"one byte long", long_der, PeerKeyErrc::NotEd25519Spki, PeerKeyErrc::NotEd25519Spki},
      {"nothing", {}, PeerKeyErrc::NotEd25519Spki, PeerKeyErrc::NotEd25519Spki},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto structural = ed25519_from_spki(c.der);
    const auto strict = peer_key_from_spki(c.der);
    // These must be ASSERTs: error() and the dereference below are valid only when the result is
    // in the expected state.
    ASSERT_EQ(structural.has_value(), !c.structural);
    ASSERT_EQ(strict.has_value(), !c.strict);
    if (c.structural) {
      EXPECT_EQ(structural.error(), *c.structural);
    } else {
      EXPECT_TRUE(std::equal(structural->begin(), structural->end(), c.der.begin() + 12));
    }
    if (c.strict) {
      EXPECT_EQ(strict.error(), *c.strict);
    }
  }
  EXPECT_EQ(*peer_key_from_spki(spki_of(good)), good);
  EXPECT_EQ(diagnostics::Error(PeerKeyErrc::SmallOrder).to_string(), "the key is a point of small order");
}

}  // namespace
}  // namespace tls
