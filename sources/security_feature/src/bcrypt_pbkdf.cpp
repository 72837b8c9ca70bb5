#include "bcrypt_pbkdf.hpp"

#include <gmp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/sha2.hpp"

namespace security_feature {

namespace {

constexpr std::size_t kPWords = 18;
constexpr std::size_t kSWords = 4 * 256;
constexpr std::size_t kWords = kPWords + kSWords;

// Blowfish starts from the fractional hexadecimal digits of pi. They are
// computed once (Machin's formula on GMP integers) rather than written out.
std::vector<std::uint32_t> compute_pi_words() {
  const unsigned long bits = 32 * kWords + 64;  // 64 guard bits
  mpz_t one, sum, term, pi;
  mpz_inits(one, sum, term, pi, nullptr);
  mpz_set_ui(one, 1);
  mpz_mul_2exp(one, one, bits);
  auto arctan_inverse = [&](mpz_t out, unsigned long x) {
    mpz_set_ui(out, 0);
    mpz_tdiv_q_ui(term, one, x);
    mpz_t t;
    mpz_init(t);
    for (unsigned long k = 0; mpz_sgn(term) != 0; ++k) {
      mpz_tdiv_q_ui(t, term, 2 * k + 1);
      if (k % 2 == 0) {
        mpz_add(out, out, t);
      } else {
        mpz_sub(out, out, t);
      }
      mpz_tdiv_q_ui(term, term, x * x);
    }
    mpz_clear(t);
  };
  mpz_t a, b;
  mpz_inits(a, b, nullptr);
  arctan_inverse(a, 5);
  arctan_inverse(b, 239);
  mpz_mul_ui(pi, a, 16);
  mpz_submul_ui(pi, b, 4);
  mpz_submul_ui(pi, one, 3);               // the fraction
  mpz_tdiv_q_2exp(pi, pi, 64);             // drop the guard bits
  std::vector<std::uint32_t> words(kWords, 0);
  std::size_t count = 0;
  std::vector<std::uint32_t> exported(kWords + 1, 0);
  mpz_export(exported.data(), &count, 1, sizeof(std::uint32_t), 0, 0, pi);
  // Most significant word first; a fraction with leading zero words exports fewer.
  std::copy(exported.begin(), exported.begin() + static_cast<std::ptrdiff_t>(count),
            words.begin() + static_cast<std::ptrdiff_t>(kWords - count));
  mpz_clears(one, sum, term, pi, a, b, nullptr);
  return words;
}

const std::vector<std::uint32_t>& pi_words() {
  static const std::vector<std::uint32_t> words = compute_pi_words();
  return words;
}

struct Blowfish {
  std::array<std::uint32_t, kPWords> p;
  std::array<std::uint32_t, kSWords> s;

  Blowfish() {
    const auto& w = pi_words();
    std::copy(w.begin(), w.begin() + kPWords, p.begin());
    std::copy(w.begin() + kPWords, w.end(), s.begin());
  }
  ~Blowfish() {
    crypto::memzero(p.data(), sizeof p);
    crypto::memzero(s.data(), sizeof s);
  }

  std::uint32_t f(std::uint32_t x) const {
    return ((s[(x >> 24) & 0xff] + s[0x100 + ((x >> 16) & 0xff)]) ^ s[0x200 + ((x >> 8) & 0xff)]) +
           s[0x300 + (x & 0xff)];
  }

  void encipher(std::uint32_t& xl, std::uint32_t& xr) const {
    std::uint32_t l = xl ^ p[0];
    std::uint32_t r = xr;
    for (std::size_t i = 1; i <= 16; i += 2) {
      r ^= f(l) ^ p[i];
      l ^= f(r) ^ p[i + 1];
    }
    xl = r ^ p[17];
    xr = l;
  }

  // The next four bytes of `data` as a big-endian word, wrapping around.
  static std::uint32_t stream_word(std::span<const std::uint8_t> data, std::size_t& at) {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
      if (at >= data.size()) at = 0;
      w = (w << 8) | data[at++];
    }
    return w;
  }

  void expand0(std::span<const std::uint8_t> key) {
    std::size_t j = 0;
    for (auto& w : p) w ^= stream_word(key, j);
    std::uint32_t l = 0, r = 0;
    for (std::size_t i = 0; i < kPWords; i += 2) {
      encipher(l, r);
      p[i] = l;
      p[i + 1] = r;
    }
    for (std::size_t i = 0; i < kSWords; i += 2) {
      encipher(l, r);
      s[i] = l;
      s[i + 1] = r;
    }
  }

  void expand(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key) {
    std::size_t j = 0;
    for (auto& w : p) w ^= stream_word(key, j);
    j = 0;
    std::uint32_t l = 0, r = 0;
    for (std::size_t i = 0; i < kPWords; i += 2) {
      l ^= stream_word(data, j);
      r ^= stream_word(data, j);
      encipher(l, r);
      p[i] = l;
      p[i + 1] = r;
    }
    for (std::size_t i = 0; i < kSWords; i += 2) {
      l ^= stream_word(data, j);
      r ^= stream_word(data, j);
      encipher(l, r);
      s[i] = l;
      s[i + 1] = r;
    }
  }
};

constexpr std::size_t kHashSize = 32;

void bcrypt_hash(const crypto::Sha512Digest& pass, const crypto::Sha512Digest& salt, std::array<std::uint8_t, kHashSize>& out) {
  Blowfish state;
  state.expand(salt, pass);
  for (int i = 0; i < 64; ++i) {
    state.expand0(salt);
    state.expand0(pass);
  }
  static constexpr char kText[] = "OxychromaticBlowfishSwatDynamite";
  std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(kText), kHashSize);
  std::array<std::uint32_t, 8> c{};
  std::size_t j = 0;
  for (auto& w : c) w = Blowfish::stream_word(text, j);
  for (int i = 0; i < 64; ++i)
    for (std::size_t b = 0; b < c.size(); b += 2) state.encipher(c[b], c[b + 1]);
  for (std::size_t i = 0; i < c.size(); ++i) {
    out[4 * i + 3] = static_cast<std::uint8_t>(c[i] >> 24);
    out[4 * i + 2] = static_cast<std::uint8_t>(c[i] >> 16);
    out[4 * i + 1] = static_cast<std::uint8_t>(c[i] >> 8);
    out[4 * i + 0] = static_cast<std::uint8_t>(c[i]);
  }
  crypto::memzero(c.data(), sizeof c);
}

}  // namespace

std::span<const std::uint32_t> blowfish_initial_words() { return pi_words(); }

bool bcrypt_pbkdf(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
                  std::span<std::uint8_t> key, std::uint32_t rounds) {
  if (rounds < 1 || passphrase.empty() || salt.empty() || key.empty() || key.size() > kHashSize * kHashSize)
    return false;
  const std::size_t stride = (key.size() + kHashSize - 1) / kHashSize;
  std::size_t amount = (key.size() + stride - 1) / stride;
  auto pass = crypto::sha512(passphrase);
  std::vector<std::uint8_t> counted(salt.begin(), salt.end());
  counted.resize(salt.size() + 4);
  std::array<std::uint8_t, kHashSize> out{};
  std::array<std::uint8_t, kHashSize> tmp{};
  std::size_t left = key.size();
  for (std::uint32_t count = 1; left > 0; ++count) {
    counted[salt.size() + 0] = static_cast<std::uint8_t>(count >> 24);
    counted[salt.size() + 1] = static_cast<std::uint8_t>(count >> 16);
    counted[salt.size() + 2] = static_cast<std::uint8_t>(count >> 8);
    counted[salt.size() + 3] = static_cast<std::uint8_t>(count);
    bcrypt_hash(pass, crypto::sha512(counted), tmp);
    out = tmp;
    for (std::uint32_t i = 1; i < rounds; ++i) {
      bcrypt_hash(pass, crypto::sha512(tmp), tmp);
      for (std::size_t j = 0; j < kHashSize; ++j) out[j] ^= tmp[j];
    }
    // Not PBKDF2's order: the bytes of each block are spread across the key.
    amount = std::min(amount, left);
    std::size_t i = 0;
    for (; i < amount; ++i) {
      std::size_t dest = i * stride + (count - 1);
      if (dest >= key.size()) break;
      key[dest] = out[i];
    }
    left -= i;
  }
  crypto::memzero(out);
  crypto::memzero(tmp);
  crypto::memzero(pass);
  return true;
}

}  // namespace security_feature
