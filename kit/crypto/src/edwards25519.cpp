/*
 * Does the curve arithmetic behind Ed25519: field elements modulo p = 2^255 - 19 in five 51-bit
 * limbs, points in extended coordinates, and scalars modulo the group order. Bytes become a point
 * through decode, which recovers x from y, and return through encode, which divides by z. The
 * group operations are built from field functions that hand back carried limbs, which leaves the
 * next multiplication room in its 128-bit sums. Curve constants are computed on first use and then
 * kept. Scalar multiplication branches on scalar bits, so its running time depends on them.
 */
#include "crypto/edwards25519.hpp"

#include <cstring>

#include "crypto/ed25519.hpp"

namespace crypto::edwards {
namespace {

__extension__ typedef unsigned __int128 U128;
constexpr std::uint64_t kMask = (std::uint64_t{1} << 51) - 1;

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t r = 0;
  for (int i = 7; i >= 0; --i) r = (r << 8) | p[i];
  return r;
}

void store64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Fe fe_small(std::uint64_t n) {
  return Fe{{n, 0, 0, 0, 0}};
}

// What overflows limb 4 weighs 2^255, which equals 19 modulo p, so it returns to limb 0 times 19.
// That can push limb 0 past 51 bits again, hence the second round. The value may still lie between
// p and 2^255 - 1 afterwards; fe_to_bytes settles that.
void carry(Fe& f) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      f.v[i + 1] += f.v[i] >> 51;
      f.v[i] &= kMask;
    }
    f.v[0] += 19 * (f.v[4] >> 51);
    f.v[4] &= kMask;
  }
}

// The limbs start at bits 0, 51, 102, 153 and 204. Each load begins at a byte at or below that bit
// and shifts off the rest: byte 12 is bit 96, and 96 + 6 = 102. The last mask drops bit 255, which
// decode reads separately as the sign of x. Values of p or more are accepted without reduction.
Fe fe_from_bytes(std::span<const std::uint8_t, 32> s) {
  Fe f;
  f.v[0] = load64(s.data()) & kMask;
  f.v[1] = (load64(s.data() + 6) >> 3) & kMask;
  f.v[2] = (load64(s.data() + 12) >> 6) & kMask;
  f.v[3] = (load64(s.data() + 19) >> 1) & kMask;
  f.v[4] = (load64(s.data() + 24) >> 12) & kMask;
  return f;
}

Bytes32 fe_to_bytes(Fe h) {
  carry(h);
  // After this chain q is 1 exactly when h >= p, because then h + 19 reaches 2^255. Adding 19 * q
  // and dropping bit 255 below subtracts p once: h = p becomes 2^255 and then 0.
  std::uint64_t q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask;
  }
  h.v[4] &= kMask;
  Bytes32 out{};
  store64(out.data(), h.v[0] | (h.v[1] << 51));
  store64(out.data() + 8, (h.v[1] >> 13) | (h.v[2] << 38));
  store64(out.data() + 16, (h.v[2] >> 26) | (h.v[3] << 25));
  store64(out.data() + 24, (h.v[3] >> 39) | (h.v[4] << 12));
  return out;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  carry(r);
  return r;
}

Fe fe_sub(const Fe& a, Fe b) {
  carry(b);
  Fe r;
  // Adds 4p limb by limb before subtracting. Since b was just carried, its limbs are below 2^51
  // and no unsigned limb can wrap below zero.
  r.v[0] = a.v[0] + 0xFFFFFFFFFFFDAULL * 2 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + 0xFFFFFFFFFFFFEULL * 2 - b.v[i];
  carry(r);
  return r;
}

Fe fe_neg(const Fe& a) {
  return fe_sub(fe_small(0), a);
}

// The five 102-bit column sums of a product, reduced to limbs.
Fe fe_reduce(U128 r0, U128 r1, U128 r2, U128 r3, U128 r4) {
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  Fe r;
  r.v[0] = static_cast<std::uint64_t>(r0) & kMask;
  r.v[1] = static_cast<std::uint64_t>(r1) & kMask;
  r.v[2] = static_cast<std::uint64_t>(r2) & kMask;
  r.v[3] = static_cast<std::uint64_t>(r3) & kMask;
  r.v[4] = static_cast<std::uint64_t>(r4) & kMask;
  // The excess of the last column folds back to the bottom times 19. The sum stays in 128 bits
  // until it is split between limbs 0 and 1.
  const U128 top = (r4 >> 51) * 19;
  const U128 low0 = U128{r.v[0]} + top;
  r.v[0] = static_cast<std::uint64_t>(low0) & kMask;
  r.v[1] += static_cast<std::uint64_t>(low0 >> 51);
  carry(r);
  return r;
}

Fe fe_mul(const Fe& a, const Fe& b) {
  const std::uint64_t* x = a.v;
  const std::uint64_t* y = b.v;
  // A product of limbs i and j with i + j >= 5 weighs at least 2^255, so it drops five columns and
  // gains a factor of 19: x[1] * y[4] lands in column 0.
  const std::uint64_t y1 = y[1] * 19, y2 = y[2] * 19, y3 = y[3] * 19, y4 = y[4] * 19;
  return fe_reduce(
      U128{x[0]} * y[0] + U128{x[1]} * y4 + U128{x[2]} * y3 + U128{x[3]} * y2 + U128{x[4]} * y1,
      U128{x[0]} * y[1] + U128{x[1]} * y[0] + U128{x[2]} * y4 + U128{x[3]} * y3 + U128{x[4]} * y2,
      U128{x[0]} * y[2] + U128{x[1]} * y[1] + U128{x[2]} * y[0] + U128{x[3]} * y4 + U128{x[4]} * y3,
      U128{x[0]} * y[3] + U128{x[1]} * y[2] + U128{x[2]} * y[1] + U128{x[3]} * y[0] + U128{x[4]} * y4,
      U128{x[0]} * y[4] + U128{x[1]} * y[3] + U128{x[2]} * y[2] + U128{x[3]} * y[1] + U128{x[4]} * y[0]);
}

// fe_mul(a, a) with the symmetric products taken once.
Fe fe_sq(const Fe& a) {
  const std::uint64_t* x = a.v;
  const std::uint64_t x0_2 = 2 * x[0], x1_2 = 2 * x[1];
  // The factor 38 is 2 * 19: the mirrored pair x[1] * x[4] and x[4] * x[1], folded past 2^255.
  const std::uint64_t x1_38 = 38 * x[1], x2_38 = 38 * x[2], x3_38 = 38 * x[3];
  const std::uint64_t x3_19 = 19 * x[3], x4_19 = 19 * x[4];
  return fe_reduce(U128{x[0]} * x[0] + U128{x1_38} * x[4] + U128{x2_38} * x[3],
                   U128{x0_2} * x[1] + U128{x2_38} * x[4] + U128{x3_19} * x[3],
                   U128{x0_2} * x[2] + U128{x[1]} * x[1] + U128{x3_38} * x[4],
                   U128{x0_2} * x[3] + U128{x1_2} * x[2] + U128{x4_19} * x[4],
                   U128{x0_2} * x[4] + U128{x1_2} * x[3] + U128{x[2]} * x[2]);
}

// a^e for a 32-byte little-endian exponent; variable time.
Fe fe_pow(const Fe& a, const Bytes32& e) {
  Fe r = fe_small(1);
  for (int i = 255; i >= 0; --i) {
    r = fe_sq(r);
    if ((e[static_cast<std::size_t>(i / 8)] >> (i % 8)) & 1) r = fe_mul(r, a);
  }
  return r;
}

// Fits exponents whose middle 30 bytes are all 0xff, as for p - 2, where the low byte is 0xeb and
// the high byte 0x7f.
Bytes32 exponent(std::uint8_t low, std::uint8_t high) {
  Bytes32 e;
  e.fill(0xff);
  e[0] = low;
  e[31] = high;
  return e;
}

// z^(2^n) by n squarings.
Fe fe_sq_n(Fe z, int n) {
  for (int i = 0; i < n; ++i) z = fe_sq(z);
  return z;
}

// z^((p-5)/8) = z^(2^252 - 3) by the usual addition chain: 252 squarings and 11
// multiplications instead of a multiplication for every set bit. Every peer key is decoded
// with it, so it is on the path of every handshake.
Fe fe_pow22523(const Fe& z) {
  const Fe z2 = fe_sq(z);
  const Fe z9 = fe_mul(z, fe_sq_n(z2, 2));
  const Fe z11 = fe_mul(z2, z9);
  // The exponents so far are 2, 9 and 11, and 9 + 2 * 11 = 31 = 2^5 - 1. From here on, squaring n
  // times shifts a run of ones left by n and the multiplication fills the gap.
  const Fe z_5_0 = fe_mul(z9, fe_sq(z11));                    // 2^5 - 1
  const Fe z_10_0 = fe_mul(fe_sq_n(z_5_0, 5), z_5_0);         // 2^10 - 1
  const Fe z_20_0 = fe_mul(fe_sq_n(z_10_0, 10), z_10_0);      // 2^20 - 1
  const Fe z_40_0 = fe_mul(fe_sq_n(z_20_0, 20), z_20_0);      // 2^40 - 1
  const Fe z_50_0 = fe_mul(fe_sq_n(z_40_0, 10), z_10_0);      // 2^50 - 1
  const Fe z_100_0 = fe_mul(fe_sq_n(z_50_0, 50), z_50_0);     // 2^100 - 1
  const Fe z_200_0 = fe_mul(fe_sq_n(z_100_0, 100), z_100_0);  // 2^200 - 1
  const Fe z_250_0 = fe_mul(fe_sq_n(z_200_0, 50), z_50_0);    // 2^250 - 1
  return fe_mul(fe_sq_n(z_250_0, 2), z);                      // 2^252 - 3
}

// Raises to p - 2, which is the inverse by Fermat's little theorem. Zero has no inverse and comes
// back as zero.
Fe fe_invert(const Fe& a) {
  return fe_pow(a, exponent(0xeb, 0x7f));
}  // p - 2

// Limbs are not unique, so comparison goes through the reduced bytes: fe_neg of zero yields the
// limbs of p, not five zeros.
bool fe_equal(const Fe& a, const Fe& b) {
  return fe_to_bytes(a) == fe_to_bytes(b);
}
bool fe_is_zero(const Fe& a) {
  return fe_to_bytes(a) == Bytes32{};
}
bool fe_is_negative(const Fe& a) {
  return (fe_to_bytes(a)[0] & 1) != 0;
}

const Fe& curve_d() {
  static const Fe d = fe_mul(fe_neg(fe_small(121665)), fe_invert(fe_small(121666)));
  return d;
}

const Fe& curve_2d() {
  static const Fe d2 = fe_add(curve_d(), curve_d());
  return d2;
}

const Fe& sqrt_minus_one() {
  static const Fe s = fe_pow(fe_small(2), exponent(0xfb, 0x1f));  // 2^((p-1)/4)
  return s;
}

}  // namespace

const Bytes32 kGroupOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// Solves x^2 = u / v with u = y^2 - 1 and v = d * y^2 + 1, and returns nothing when no such x
// exists.
std::optional<Point> decode(std::span<const std::uint8_t, 32> bytes) {
  const bool sign = (bytes[31] >> 7) != 0;
  const Fe one = fe_small(1);
  const Fe y = fe_from_bytes(bytes);
  const Fe y2 = fe_sq(y);
  const Fe u = fe_sub(y2, one);
  const Fe v = fe_add(fe_mul(curve_d(), y2), one);
  const Fe v3 = fe_mul(fe_sq(v), v);
  const Fe v7 = fe_mul(fe_sq(v3), v);
  // One exponentiation serves as both division and square root. If u / v is a square, v * x^2
  // comes out as u or -u; in the second case a factor of sqrt(-1) repairs the root.
  Fe x = fe_mul(fe_mul(u, v3), fe_pow22523(fe_mul(u, v7)));
  const Fe vx2 = fe_mul(v, fe_sq(x));
  if (!fe_equal(vx2, u)) {
    if (!fe_equal(vx2, fe_neg(u))) return std::nullopt;
    x = fe_mul(x, sqrt_minus_one());
  }
  if (fe_is_negative(x) != sign) x = fe_neg(x);  // x = 0 keeps either sign bit
  return Point{x, y, one, fe_mul(x, y)};
}

Bytes32 encode(const Point& p) {
  // Points that are equal can have different z, so x and y are divided by z before they are
  // written. The reduced y leaves bit 255 free for the sign of x.
  const Fe zi = fe_invert(p.z);
  Bytes32 out = fe_to_bytes(fe_mul(p.y, zi));
  if (fe_is_negative(fe_mul(p.x, zi))) out[31] |= 0x80;
  return out;
}

Point identity() {
  return Point{fe_small(0), fe_small(1), fe_small(1), fe_small(0)};
}

Point base_point() {
  // The constant encodes y = 4/5 with a clear sign bit. It is a point on the curve, so the result
  // of decode is dereferenced without a check.
  static const Point b = [] {
    Bytes32 enc;
    enc.fill(0x66);
    enc[0] = 0x58;
    return *decode(enc);
  }();
  return b;
}

// The formula also holds when p equals q or when one is the identity, so the callers double with
// add(r, r). The result keeps x * y = z * t, which later additions rely on.
Point add(const Point& p, const Point& q) {
  const Fe a = fe_mul(fe_sub(p.y, p.x), fe_sub(q.y, q.x));
  const Fe b = fe_mul(fe_add(p.y, p.x), fe_add(q.y, q.x));
  const Fe c = fe_mul(fe_mul(p.t, curve_2d()), q.t);
  const Fe zz = fe_mul(p.z, q.z);
  const Fe d = fe_add(zz, zz);
  const Fe e = fe_sub(b, a);
  const Fe f = fe_sub(d, c);
  const Fe g = fe_add(d, c);
  const Fe h = fe_add(b, a);
  return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

Point negate(const Point& p) {
  return Point{fe_neg(p.x), p.y, p.z, fe_neg(p.t)};
}

// Three doublings give 8P, which is the identity exactly for points whose order divides 8. In
// projective form the identity has x = 0 and y = z.
bool has_small_order(const Point& p) {
  Point q = add(p, p);
  q = add(q, q);
  q = add(q, q);
  return fe_is_zero(q.x) && fe_equal(q.y, q.z);
}

// Computes a*P + b*Q in one pass from the top bit, sharing the doublings. For a = 1 and b = 3, bit
// 1 sets r to Q, then bit 0 doubles it and adds P + Q, giving P + 3Q. Doublings are skipped until
// the first set bit; two zero scalars give the identity.
Point double_scalar_mul(const Point& p, std::span<const std::uint8_t, 32> a, const Point& q,
                        std::span<const std::uint8_t, 32> b) {
  const Point pq = add(p, q);
  Point r = identity();
  bool started = false;
  for (int i = 255; i >= 0; --i) {
    if (started) r = add(r, r);
    const auto byte = static_cast<std::size_t>(i / 8);
    const bool bit_a = ((a[byte] >> (i % 8)) & 1) != 0;
    const bool bit_b = ((b[byte] >> (i % 8)) & 1) != 0;
    if (bit_a && bit_b) {
      r = add(r, pq);
    } else if (bit_a) {
      r = add(r, p);
    } else if (bit_b) {
      r = add(r, q);
    }
    started = started || bit_a || bit_b;
  }
  return r;
}

bool scalar_is_canonical(std::span<const std::uint8_t, 32> s) {
  // Byte 31 is the most significant, so the first differing byte from the top decides.
  for (int i = 31; i >= 0; --i) {
    const auto idx = static_cast<std::size_t>(i);
    if (s[idx] != kGroupOrder[idx]) return s[idx] < kGroupOrder[idx];
  }
  return false;  // equal to L
}

Bytes32 scalar_reduce(std::span<const std::uint8_t, 64> wide) {
  // Bitwise long division; the inputs are public hashes, so variable time is fine.
  std::uint64_t l[4], r[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) l[i] = load64(kGroupOrder.data() + 8 * i);
  for (int bit = 511; bit >= 0; --bit) {
    const std::uint64_t in = (wide[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1;
    // The remainder is below L before each step, so 2r + 1 stays below 2L: it fits in 256 bits and
    // one subtraction is enough.
    for (int i = 3; i > 0; --i) r[i] = (r[i] << 1) | (r[i - 1] >> 63);
    r[0] = (r[0] << 1) | in;
    bool ge = true;
    for (int i = 3; i >= 0; --i) {
      if (r[i] != l[i]) {
        ge = r[i] > l[i];
        break;
      }
    }
    if (ge) {
      std::uint64_t borrow = 0;
      for (int i = 0; i < 4; ++i) {
        const std::uint64_t sub = l[i] + borrow;
        // The second test covers l[i] + borrow wrapping round to 0, where a borrow is still owed
        // to the next word.
        const std::uint64_t next_borrow = (r[i] < sub || (borrow && sub == 0)) ? 1 : 0;
        r[i] -= sub;
        borrow = next_borrow;
      }
    }
  }
  Bytes32 out{};
  for (int i = 0; i < 4; ++i) store64(out.data() + 8 * i, r[i]);
  return out;
}

}  // namespace crypto::edwards

namespace crypto {

bool ed25519_is_curve_point(std::span<const std::uint8_t, kEd25519PublicKeySize> key) noexcept {
  return edwards::decode(key).has_value();
}

bool ed25519_has_small_order(std::span<const std::uint8_t, kEd25519PublicKeySize> key) noexcept {
  const auto point = edwards::decode(key);
  // Bytes that do not decode also give true, so false means that the key is a curve point and its
  // order is not small.
  return !point || edwards::has_small_order(*point);
}

}  // namespace crypto
