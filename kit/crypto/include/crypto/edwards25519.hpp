#pragma once
// Variable-time arithmetic on the Ed25519 curve, for public values only: point
// decoding with the acceptance rules every peer key is held to, small-order
// checks and the double-scalar multiplication of strict signature verification.
// Nothing here may touch a secret: timing depends on the inputs.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace crypto::edwards {

// An element of GF(2^255 - 19) in five 51-bit limbs.
struct Fe {
  std::uint64_t v[5];
};

// A point in extended twisted Edwards coordinates (X:Y:Z:T), x = X/Z, y = Y/Z, xy = T/Z.
struct Point {
  Fe x, y, z, t;
};

using Bytes32 = std::array<std::uint8_t, 32>;

// Decodes a 32-byte point encoding: the low 255 bits are y (reduced modulo p when
// at or above it) and the top bit the sign of x. Fails only when the curve has
// no point with that y; when x is 0 either sign bit is accepted.
std::optional<Point> decode(std::span<const std::uint8_t, 32> bytes);

// The canonical encoding of a point.
Bytes32 encode(const Point& p);

// True when the order of the point divides 8 (the neutral element included).
bool has_small_order(const Point& p);

Point identity();
Point base_point();
Point add(const Point& a, const Point& b);
Point negate(const Point& p);

// [a]P + [b]Q with one shared doubling chain; variable time.
Point double_scalar_mul(const Point& p, std::span<const std::uint8_t, 32> a, const Point& q,
                        std::span<const std::uint8_t, 32> b);

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
extern const Bytes32 kGroupOrder;
// True when the 32-byte little-endian scalar is below L.
bool scalar_is_canonical(std::span<const std::uint8_t, 32> s);
// A 64-byte little-endian number reduced modulo L.
Bytes32 scalar_reduce(std::span<const std::uint8_t, 64> wide);

}  // namespace crypto::edwards
