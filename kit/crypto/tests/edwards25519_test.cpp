#include <gtest/gtest.h>

#include "crypto/ed25519.hpp"
#include "crypto/edwards25519.hpp"

namespace crypto {
namespace {

TEST(Edwards25519, PointChecksOfPublicKeys) {
  const auto real = ed25519_public_key(Ed25519Seed().span());
  std::array<std::uint8_t, 32> zero{};  // y = 0: a point of order 4
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point[0] = 2;
  struct Case {
    const char* what;
    std::array<std::uint8_t, 32> key;
    bool point;
    bool small;
  };
  const Case cases[] = {
      {"a derived key", real, true, false},
      {"the all-zero bytes", zero, true, true},
      {"the neutral element", identity, true, true},
      {"no point", not_a_point, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ed25519_is_curve_point(c.key), c.point);
    EXPECT_EQ(ed25519_has_small_order(c.key), c.small);
  }
  // Decoding and encoding a point gives back its bytes, for keys of both signs of x.
  for (std::uint8_t i = 0; i < 64; ++i) {
    Ed25519Seed seed;
    seed[0] = i;
    const auto key = ed25519_public_key(seed.span());
    const auto point = edwards::decode(key);
    ASSERT_TRUE(point) << int{i};
    EXPECT_EQ(edwards::encode(*point), key) << int{i};
  }
}

}  // namespace
}  // namespace crypto
