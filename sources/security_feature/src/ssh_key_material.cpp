#include "ssh_key_material.hpp"

#include <gmp.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto/bytes.hpp"
#include "encoding/binary.hpp"

namespace security_feature::keys {

namespace {

struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  explicit Mpz(Span bytes) {
    mpz_init(v);
    if (!bytes.empty()) mpz_import(v, bytes.size(), 1, 1, 1, 0, bytes.data());
  }
  ~Mpz() {
    // Secret numbers: overwrite the limbs before they go back to the allocator.
    if (v->_mp_alloc > 0) crypto::memzero(v->_mp_d, static_cast<std::size_t>(v->_mp_alloc) * sizeof(mp_limb_t));
    mpz_clear(v);
  }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  Bytes bytes() const {
    Bytes out((mpz_sizeinbase(v, 2) + 7) / 8);
    std::size_t n = 0;
    if (mpz_sgn(v) != 0) mpz_export(out.data(), &n, 1, 1, 1, 0, v);
    out.resize(n);
    return out;
  }
};

Span strip(Span s) {
  while (!s.empty() && s[0] == 0) s = s.subspan(1);
  return s;
}

const ecc_curve* nettle_curve(SSHPrivateKey::Case k) {
  switch (k) {
    case SSHPrivateKey::Case::EcdsaP256:
      return nettle_get_secp_256r1();
    case SSHPrivateKey::Case::EcdsaP384:
      return nettle_get_secp_384r1();
    case SSHPrivateKey::Case::EcdsaP521:
      return nettle_get_secp_521r1();
    default:
      return nullptr;
  }
}

constexpr std::array<Curve, 3> kCurves{Curve{SSHPrivateKey::Case::EcdsaP256, "nistp256", 32},
                                       Curve{SSHPrivateKey::Case::EcdsaP384, "nistp384", 48},
                                       Curve{SSHPrivateKey::Case::EcdsaP521, "nistp521", 66}};

SSHPrivateKey finish(SSHPrivateKey::Case kind, Bytes& fields) {
  SSHPrivateKey key(kind, crypto::SecretBuffer(fields));
  crypto::memzero(fields);
  return key;
}

}  // namespace

void put_string(Bytes& out, Span bytes) {
  encoding::Writer w;
  w.write_u32(static_cast<std::uint32_t>(bytes.size()));
  auto head = w.take();
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_string(Bytes& out, std::string_view text) {
  put_string(out, Span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void put_mpint(Bytes& out, Span magnitude) {
  Span m = strip(magnitude);
  if (!m.empty() && (m[0] & 0x80)) {
    Bytes padded;
    padded.reserve(m.size() + 1);
    padded.push_back(0);
    padded.insert(padded.end(), m.begin(), m.end());
    put_string(out, padded);
    crypto::memzero(padded);
  } else {
    put_string(out, m);
  }
}

std::optional<Curve> curve_by_name(std::string_view ssh_name) {
  for (const auto& c : kCurves)
    if (c.ssh_name == ssh_name) return c;
  return std::nullopt;
}

std::optional<Curve> curve_by_oid(Span oid) {
  static const std::uint8_t p256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  static const std::uint8_t p384[] = {0x2B, 0x81, 0x04, 0x00, 0x22};
  static const std::uint8_t p521[] = {0x2B, 0x81, 0x04, 0x00, 0x23};
  auto is = [&](const auto& ref) { return oid.size() == sizeof ref && std::memcmp(oid.data(), ref, sizeof ref) == 0; };
  if (is(p256)) return kCurves[0];
  if (is(p384)) return kCurves[1];
  if (is(p521)) return kCurves[2];
  return std::nullopt;
}

std::optional<SSHPrivateKey> ed25519(Span seed, std::optional<Span> expected_public) {
  if (seed.size() != crypto_sign_SEEDBYTES) return std::nullopt;
  crypto::ensure_initialized();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  if (expected_public && !crypto::constant_time_equal(*expected_public, pk)) {
    crypto::memzero(sk);
    return std::nullopt;
  }
  Bytes fields;
  put_string(fields, pk);
  put_string(fields, sk);  // seed || public, as OpenSSH keeps it
  crypto::memzero(sk);
  return finish(SSHPrivateKey::Case::Ed25519, fields);
}

std::optional<SSHPrivateKey> ecdsa(const Curve& curve, Span scalar, std::optional<Span> expected_public) {
  const ecc_curve* ec = nettle_curve(curve.kind);
  Span d = strip(scalar);
  if (ec == nullptr || d.empty() || d.size() > curve.size) return std::nullopt;
  Mpz z(d);
  ecc_scalar s;
  ecc_scalar_init(&s, ec);
  bool in_range = ecc_scalar_set(&s, z.v) != 0;  // 0 < d < order
  std::optional<SSHPrivateKey> out;
  if (in_range) {
    ecc_point q;
    ecc_point_init(&q, ec);
    ecc_point_mul_g(&q, &s);
    Mpz x, y;
    ecc_point_get(&q, x.v, y.v);
    Bytes point(1 + 2 * curve.size, 0);
    point[0] = 0x04;
    auto put = [&](const Mpz& v, std::size_t at) {
      auto b = v.bytes();
      std::copy(b.begin(), b.end(), point.begin() + static_cast<std::ptrdiff_t>(at + curve.size - b.size()));
    };
    put(x, 1);
    put(y, 1 + curve.size);
    ecc_point_clear(&q);
    if (!expected_public || (expected_public->size() == point.size() &&
                             std::equal(point.begin(), point.end(), expected_public->begin()))) {
      Bytes fields;
      put_string(fields, curve.ssh_name);
      put_string(fields, point);
      put_mpint(fields, d);
      out = finish(curve.kind, fields);
    }
  }
  ecc_scalar_clear(&s);
  return out;
}

std::optional<SSHPrivateKey> rsa(Span n_bytes, Span e_bytes, Span d_bytes, Span p_bytes, Span q_bytes) {
  Mpz n(n_bytes), e(e_bytes), d(d_bytes), p(p_bytes), q(q_bytes);
  std::size_t bits = mpz_sizeinbase(n.v, 2);
  if (mpz_sgn(n.v) <= 0 || bits < 1024 || bits > 16384) return std::nullopt;
  if (mpz_cmp_ui(e.v, 3) < 0 || mpz_even_p(e.v) || mpz_cmp_ui(p.v, 1) <= 0 || mpz_cmp_ui(q.v, 1) <= 0) return std::nullopt;
  Mpz t, pm1, qm1, iqmp;
  mpz_mul(t.v, p.v, q.v);
  if (mpz_cmp(t.v, n.v) != 0) return std::nullopt;
  mpz_sub_ui(pm1.v, p.v, 1);
  mpz_sub_ui(qm1.v, q.v, 1);
  mpz_mul(t.v, d.v, e.v);
  mpz_sub_ui(t.v, t.v, 1);
  if (!mpz_divisible_p(t.v, pm1.v) || !mpz_divisible_p(t.v, qm1.v)) return std::nullopt;
  if (mpz_invert(iqmp.v, q.v, p.v) == 0) return std::nullopt;
  Bytes fields;
  put_mpint(fields, n.bytes());
  put_mpint(fields, e.bytes());
  auto db = d.bytes();
  auto ib = iqmp.bytes();
  auto pb = p.bytes();
  auto qb = q.bytes();
  put_mpint(fields, db);
  put_mpint(fields, ib);
  put_mpint(fields, pb);
  put_mpint(fields, qb);
  for (auto* b : {&db, &ib, &pb, &qb}) crypto::memzero(*b);
  return finish(SSHPrivateKey::Case::Rsa, fields);
}

}  // namespace security_feature::keys
