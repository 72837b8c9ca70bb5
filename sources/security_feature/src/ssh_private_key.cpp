#include "security_feature/ssh_private_key.hpp"

#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/ctr.h>
#include <nettle/des.h>
#include <nettle/gcm.h>
#include <nettle/md5.h>
#include <nettle/pbkdf2.h>

#include <algorithm>
#include <cstring>
#include <ostream>

#include "bcrypt_pbkdf.hpp"
#include "crypto/random.hpp"
#include "der.hpp"
#include "encoding/text.hpp"
#include "ssh_key_material.hpp"

namespace security_feature {

using diagnostics::Result;
using keys::Bytes;
using keys::Span;
using Error = SSHPrivateKeyFormatError;

const diagnostics::ErrorDomain& error_domain(SSHPrivateKeyFormatError) noexcept {
  static const diagnostics::ErrorDomain domain{
      "SSHPrivateKeyFormatError",
      {{Error::IncorrectPassphrase, "incorrectPassphrase", "The passphrase does not open this key."},
       {Error::PassphraseProtected, "passphraseProtected", "This key is protected by a passphrase."},
       {Error::UnsupportedFormat, "unsupportedFormat", "This is not a private key in a form that can be read."}}};
  return domain;
}

std::string_view caseName(SSHPrivateKey::Case c) noexcept {
  switch (c) {
    case SSHPrivateKey::Case::Ed25519:
      return "ed25519";
    case SSHPrivateKey::Case::EcdsaP256:
      return "ecdsaP256";
    case SSHPrivateKey::Case::EcdsaP384:
      return "ecdsaP384";
    case SSHPrivateKey::Case::EcdsaP521:
      return "ecdsaP521";
    case SSHPrivateKey::Case::Rsa:
      return "rsa";
  }
  return "";
}

std::string_view SSHPrivateKey::keyType() const noexcept {
  switch (kind_) {
    case Case::Ed25519:
      return "ssh-ed25519";
    case Case::EcdsaP256:
      return "ecdsa-sha2-nistp256";
    case Case::EcdsaP384:
      return "ecdsa-sha2-nistp384";
    case Case::EcdsaP521:
      return "ecdsa-sha2-nistp521";
    case Case::Rsa:
      return "ssh-rsa";
  }
  return "";
}

std::ostream& operator<<(std::ostream& out, const SSHPrivateKey& key) {
  return out << "SSHPrivateKey." << caseName(key.kind()) << "(<redacted>)";
}
void PrintTo(const SSHPrivateKey& key, std::ostream* out) { *out << key; }

namespace {

// SSH's wire form: big-endian u32 and length-prefixed strings.
class Wire {
 public:
  explicit Wire(Span data) : r_(data) {}
  std::optional<std::uint32_t> u32() {
    auto v = r_.read_u32();
    if (!v) return std::nullopt;
    return *v;
  }
  std::optional<Span> string() {
    auto n = r_.read_u32();
    if (!n) return std::nullopt;
    auto b = r_.read_bytes(*n);
    if (!b) {
      return std::nullopt;
    }
    return *b;
  }
  std::optional<std::string_view> text() {
    auto s = string();
    if (!s) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(s->data()), s->size());
  }
  /// An mpint's magnitude; nothing for a negative or non-minimal one.
  std::optional<Span> mpint() {
    auto s = string();
    if (!s) return std::nullopt;
    if (!s->empty() && ((*s)[0] & 0x80)) return std::nullopt;
    if (s->size() > 1 && (*s)[0] == 0 && !((*s)[1] & 0x80)) return std::nullopt;
    Span m = *s;
    if (!m.empty() && m[0] == 0) m = m.subspan(1);
    return m;
  }
  std::size_t remaining() const { return r_.remaining(); }
  Span rest() const { return r_.rest(); }
  bool skip(std::size_t n) { return static_cast<bool>(r_.skip(n)); }

 private:
  encoding::Reader r_;
};

Span as_bytes(std::string_view s) { return Span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// A key parsed from an OpenSSH private section: the key and its public blob.
std::optional<SSHPrivateKey> key_from_openssh_fields(std::string_view type, Wire& w) {
  if (type == "ssh-ed25519") {
    auto pub = w.string();
    auto priv = w.string();
    if (!pub || !priv || pub->size() != 32 || priv->size() != 64) return std::nullopt;
    if (!std::equal(pub->begin(), pub->end(), priv->begin() + 32)) return std::nullopt;
    return keys::ed25519(priv->first(32), *pub);
  }
  if (type.rfind("ecdsa-sha2-", 0) == 0) {
    auto curve_name = w.text();
    auto point = w.string();
    auto d = w.mpint();
    if (!curve_name || !point || !d) return std::nullopt;
    auto curve = keys::curve_by_name(*curve_name);
    if (!curve || type.substr(11) != curve->ssh_name) return std::nullopt;
    return keys::ecdsa(*curve, *d, *point);
  }
  if (type == "ssh-rsa") {
    auto n = w.mpint();
    auto e = w.mpint();
    auto d = w.mpint();
    auto iqmp = w.mpint();
    auto p = w.mpint();
    auto q = w.mpint();
    if (!n || !e || !d || !iqmp || !p || !q) return std::nullopt;
    auto key = keys::rsa(*n, *e, *d, *p, *q);
    if (!key) return std::nullopt;
    // The stored coefficient must be the one the primes give.
    Wire check(key->fields().span());
    for (int i = 0; i < 3; ++i) (void)check.string();
    auto ours = check.mpint();
    if (!ours || !std::equal(ours->begin(), ours->end(), iqmp->begin(), iqmp->end())) return std::nullopt;
    return key;
  }
  return std::nullopt;  // DSA, sk- keys, certificates, anything else
}

struct CipherSpec {
  std::string_view name;
  std::size_t key;
  std::size_t iv;
  std::size_t block;
  std::size_t tag;
};
constexpr CipherSpec kCiphers[] = {{"none", 0, 0, 8, 0},
                                   {"aes128-ctr", 16, 16, 16, 0},
                                   {"aes192-ctr", 24, 16, 16, 0},
                                   {"aes256-ctr", 32, 16, 16, 0},
                                   {"aes256-gcm@openssh.com", 32, 12, 16, 16}};

void aes_ctr(Span key, Span iv, std::span<std::uint8_t> data) {
  std::uint8_t ctr[AES_BLOCK_SIZE];
  std::memcpy(ctr, iv.data(), AES_BLOCK_SIZE);
  if (key.size() == 16) {
    aes128_ctx c;
    aes128_set_encrypt_key(&c, key.data());
    ctr_crypt(&c, reinterpret_cast<nettle_cipher_func*>(aes128_encrypt), AES_BLOCK_SIZE, ctr, data.size(), data.data(),
              data.data());
    crypto::memzero(&c, sizeof c);
  } else if (key.size() == 24) {
    aes192_ctx c;
    aes192_set_encrypt_key(&c, key.data());
    ctr_crypt(&c, reinterpret_cast<nettle_cipher_func*>(aes192_encrypt), AES_BLOCK_SIZE, ctr, data.size(), data.data(),
              data.data());
    crypto::memzero(&c, sizeof c);
  } else {
    aes256_ctx c;
    aes256_set_encrypt_key(&c, key.data());
    ctr_crypt(&c, reinterpret_cast<nettle_cipher_func*>(aes256_encrypt), AES_BLOCK_SIZE, ctr, data.size(), data.data(),
              data.data());
    crypto::memzero(&c, sizeof c);
  }
}

Result<SSHPrivateKey, Error> read_openssh(Span body, const std::optional<redaction::SecretText>& passphrase) {
  static constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (body.size() < kMagic.size() || std::memcmp(body.data(), kMagic.data(), kMagic.size()) != 0)
    return Error::UnsupportedFormat;
  Wire w(body.subspan(kMagic.size()));
  auto cipher_name = w.text();
  auto kdf_name = w.text();
  auto kdf_options = w.string();
  auto count = w.u32();
  if (!cipher_name || !kdf_name || !kdf_options || !count) return Error::UnsupportedFormat;
  if (*count != 1) return Error::UnsupportedFormat;  // several keys in one file
  auto public_blob = w.string();
  auto sealed = w.string();
  if (!public_blob || !sealed) return Error::UnsupportedFormat;
  const CipherSpec* cipher = nullptr;
  for (const auto& c : kCiphers)
    if (c.name == *cipher_name) cipher = &c;
  if (cipher == nullptr) return Error::UnsupportedFormat;
  if (w.remaining() != cipher->tag) return Error::UnsupportedFormat;
  Span tag = w.rest();
  if (sealed->empty() || sealed->size() % cipher->block != 0) return Error::UnsupportedFormat;

  crypto::SecretBuffer section(*sealed);
  const bool encrypted = cipher->key != 0;
  if (encrypted) {
    if (*kdf_name != "bcrypt") return Error::UnsupportedFormat;
    Wire o(*kdf_options);
    auto salt = o.string();
    auto rounds = o.u32();
    if (!salt || !rounds || o.remaining() != 0 || salt->empty() || *rounds == 0) return Error::UnsupportedFormat;
    if (*rounds > kMaxBcryptRounds) return Error::UnsupportedFormat;
    if (!passphrase) return Error::PassphraseProtected;
    if (passphrase->rawValue().empty()) return Error::IncorrectPassphrase;
    crypto::SecretBuffer derived(cipher->key + cipher->iv);
    if (!bcrypt_pbkdf(as_bytes(passphrase->rawValue()), *salt, derived.span(), *rounds)) return Error::UnsupportedFormat;
    Span key = derived.span().first(cipher->key);
    Span iv = derived.span().subspan(cipher->key, cipher->iv);
    if (cipher->tag == 0) {
      aes_ctr(key, iv, section.span());
    } else {
      gcm_aes256_ctx g;
      gcm_aes256_set_key(&g, key.data());
      gcm_aes256_set_iv(&g, iv.size(), iv.data());
      gcm_aes256_decrypt(&g, section.size(), section.data(), section.data());
      std::uint8_t digest[GCM_DIGEST_SIZE];
      gcm_aes256_digest(&g, GCM_DIGEST_SIZE, digest);
      crypto::memzero(&g, sizeof g);
      if (!crypto::constant_time_equal(Span(digest, GCM_DIGEST_SIZE), tag)) return Error::IncorrectPassphrase;
    }
  } else if (*kdf_name != "none" || !kdf_options->empty()) {
    return Error::UnsupportedFormat;
  }
  // After decryption every failure is the passphrase's (or, unencrypted, the file's).
  const Error bad = encrypted ? Error::IncorrectPassphrase : Error::UnsupportedFormat;
  Wire p(section.span());
  auto check1 = p.u32();
  auto check2 = p.u32();
  if (!check1 || !check2 || *check1 != *check2) return bad;
  auto type = p.text();
  if (!type) return bad;
  auto key = key_from_openssh_fields(*type, p);
  if (!key) return encrypted ? bad : Error::UnsupportedFormat;
  auto comment = p.string();
  if (!comment) return bad;
  Span padding = p.rest();
  if (padding.size() >= cipher->block) return bad;
  for (std::size_t i = 0; i < padding.size(); ++i)
    if (padding[i] != static_cast<std::uint8_t>(i + 1)) return bad;
  auto blob = key->publicKeyBlob();
  if (blob.size() != public_blob->size() || !std::equal(blob.begin(), blob.end(), public_blob->begin()))
    return Error::UnsupportedFormat;
  return std::move(*key);
}

// ---- DER forms -------------------------------------------------------------

std::optional<SSHPrivateKey> read_pkcs1(Span der) {
  der::Reader outer(der);
  auto seq = outer.read(der::kSequence);
  if (!seq || !outer.empty()) return std::nullopt;
  der::Reader r(*seq);
  auto version = r.read_small();
  auto n = r.read_unsigned();
  auto e = r.read_unsigned();
  auto d = r.read_unsigned();
  auto p = r.read_unsigned();
  auto q = r.read_unsigned();
  auto dp = r.read_unsigned();
  auto dq = r.read_unsigned();
  auto qinv = r.read_unsigned();
  if (!version || *version != 0 || !n || !e || !d || !p || !q || !dp || !dq || !qinv || !r.empty()) return std::nullopt;
  return keys::rsa(*n, *e, *d, *p, *q);
}

std::optional<SSHPrivateKey> read_sec1(Span der, std::optional<keys::Curve> curve) {
  der::Reader outer(der);
  auto seq = outer.read(der::kSequence);
  if (!seq || !outer.empty()) return std::nullopt;
  der::Reader r(*seq);
  auto version = r.read_small();
  auto scalar = r.read(der::kOctetString);
  if (!version || *version != 1 || !scalar) return std::nullopt;
  std::optional<Span> point;
  if (auto params = r.read(0xA0)) {
    der::Reader pr(*params);
    auto oid = pr.read(der::kOid);
    if (!oid) return std::nullopt;
    auto named = keys::curve_by_oid(*oid);
    if (!named || (curve && curve->kind != named->kind)) return std::nullopt;
    curve = named;
  }
  if (auto pub = r.read(0xA1)) {
    der::Reader pr(*pub);
    auto bits = pr.read(der::kBitString);
    if (!bits || bits->empty() || (*bits)[0] != 0) return std::nullopt;
    point = bits->subspan(1);
  }
  if (!curve || !r.empty()) return std::nullopt;
  return keys::ecdsa(*curve, *scalar, point);
}

std::optional<SSHPrivateKey> read_pkcs8(Span der) {
  static const std::uint8_t kRsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  static const std::uint8_t kEc[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
  static const std::uint8_t kEd25519[] = {0x2B, 0x65, 0x70};
  der::Reader outer(der);
  auto seq = outer.read(der::kSequence);
  if (!seq || !outer.empty()) return std::nullopt;
  der::Reader r(*seq);
  auto version = r.read_small();
  auto algorithm = r.read(der::kSequence);
  auto key = r.read(der::kOctetString);
  if (!version || *version > 1 || !algorithm || !key) return std::nullopt;
  der::Reader a(*algorithm);
  auto oid = a.read(der::kOid);
  if (!oid) return std::nullopt;
  auto is = [&](const auto& ref) { return oid->size() == sizeof ref && std::memcmp(oid->data(), ref, sizeof ref) == 0; };
  if (is(kRsa)) return read_pkcs1(*key);
  if (is(kEc)) {
    auto curve_oid = a.read(der::kOid);
    if (!curve_oid) return std::nullopt;
    auto curve = keys::curve_by_oid(*curve_oid);
    if (!curve) return std::nullopt;
    return read_sec1(*key, curve);
  }
  if (is(kEd25519)) {
    der::Reader k(*key);
    auto seed = k.read(der::kOctetString);
    if (!seed || !k.empty() || !a.empty()) return std::nullopt;
    return keys::ed25519(*seed);
  }
  return std::nullopt;
}

// Removes PKCS#7 padding of `block`; false when it does not hold.
bool unpad(crypto::SecretBuffer& data, std::size_t& length, std::size_t block) {
  if (data.size() == 0 || data.size() % block != 0) return false;
  std::uint8_t n = data[data.size() - 1];
  if (n == 0 || n > block) return false;
  for (std::size_t i = data.size() - n; i < data.size(); ++i)
    if (data[i] != n) return false;
  length = data.size() - n;
  return true;
}

bool aes_cbc_decrypt(Span key, Span iv, std::span<std::uint8_t> data) {
  if (iv.size() != AES_BLOCK_SIZE || data.size() % AES_BLOCK_SIZE != 0) return false;
  std::uint8_t v[AES_BLOCK_SIZE];
  std::memcpy(v, iv.data(), AES_BLOCK_SIZE);
  auto run = [&](auto& ctx, auto set_key, auto decrypt) {
    set_key(&ctx, key.data());
    cbc_decrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(decrypt), AES_BLOCK_SIZE, v, data.size(), data.data(),
                data.data());
    crypto::memzero(&ctx, sizeof ctx);
  };
  if (key.size() == 16) {
    aes128_ctx c;
    run(c, aes128_set_decrypt_key, aes128_decrypt);
  } else if (key.size() == 24) {
    aes192_ctx c;
    run(c, aes192_set_decrypt_key, aes192_decrypt);
  } else if (key.size() == 32) {
    aes256_ctx c;
    run(c, aes256_set_decrypt_key, aes256_decrypt);
  } else {
    return false;
  }
  return true;
}

// The legacy PEM encryption: DEK-Info names the cipher and IV; the key is
// MD5(passphrase || salt) chained (salt: the IV's first 8 bytes).
Result<crypto::SecretBuffer, Error> legacy_decrypt(std::string_view dek_info, Span body,
                                                   const std::optional<redaction::SecretText>& passphrase) {
  auto comma = dek_info.find(',');
  if (comma == std::string_view::npos) return Error::UnsupportedFormat;
  std::string_view alg = dek_info.substr(0, comma);
  auto iv = encoding::hex_decode(dek_info.substr(comma + 1));
  std::size_t key_size = 0;
  std::size_t block = 16;
  if (alg == "AES-128-CBC") key_size = 16;
  else if (alg == "AES-192-CBC") key_size = 24;
  else if (alg == "AES-256-CBC") key_size = 32;
  else if (alg == "DES-EDE3-CBC") key_size = 24, block = 8;
  else return Error::UnsupportedFormat;
  if (!iv || iv->size() != block || body.empty() || body.size() % block != 0) return Error::UnsupportedFormat;
  if (!passphrase) return Error::PassphraseProtected;
  const auto& pass = passphrase->rawValue();
  crypto::SecretBuffer key(key_size);
  std::uint8_t digest[MD5_DIGEST_SIZE];
  std::size_t have = 0;
  for (bool first = true; have < key_size; first = false) {
    md5_ctx m;
    md5_init(&m);
    if (!first) md5_update(&m, MD5_DIGEST_SIZE, digest);
    md5_update(&m, pass.size(), reinterpret_cast<const std::uint8_t*>(pass.data()));
    md5_update(&m, 8, iv->data());
    md5_digest(&m, MD5_DIGEST_SIZE, digest);
    std::size_t take = std::min<std::size_t>(MD5_DIGEST_SIZE, key_size - have);
    std::memcpy(key.data() + have, digest, take);
    have += take;
  }
  crypto::memzero(digest, sizeof digest);
  crypto::SecretBuffer data(body);
  if (block == 16) {
    aes_cbc_decrypt(key.span(), *iv, data.span());
  } else {
    des3_ctx c;
    std::uint8_t k[DES3_KEY_SIZE];
    des_fix_parity(DES3_KEY_SIZE, k, key.data());
    des3_set_key(&c, k);
    std::uint8_t v[DES3_BLOCK_SIZE];
    std::memcpy(v, iv->data(), DES3_BLOCK_SIZE);
    cbc_decrypt(&c, reinterpret_cast<nettle_cipher_func*>(des3_decrypt), DES3_BLOCK_SIZE, v, data.size(), data.data(),
                data.data());
    crypto::memzero(&c, sizeof c);
    crypto::memzero(k, sizeof k);
  }
  std::size_t length = 0;
  if (!unpad(data, length, block)) return Error::IncorrectPassphrase;
  return crypto::SecretBuffer(data.span().first(length));
}

// PKCS#8 EncryptedPrivateKeyInfo with PBES2 (PBKDF2, AES-CBC).
Result<crypto::SecretBuffer, Error> pbes2_decrypt(Span der, const std::optional<redaction::SecretText>& passphrase) {
  static const std::uint8_t kPbes2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D};
  static const std::uint8_t kPbkdf2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C};
  static const std::uint8_t kHmacSha1[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x07};
  static const std::uint8_t kHmacSha256[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x09};
  static const std::uint8_t kHmacSha384[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x0A};
  static const std::uint8_t kHmacSha512[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x0B};
  static const std::uint8_t kAes128[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02};
  static const std::uint8_t kAes192[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x16};
  static const std::uint8_t kAes256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A};
  auto is = [](Span oid, const auto& ref) { return oid.size() == sizeof ref && std::memcmp(oid.data(), ref, sizeof ref) == 0; };

  der::Reader outer(der);
  auto seq = outer.read(der::kSequence);
  if (!seq || !outer.empty()) return Error::UnsupportedFormat;
  der::Reader r(*seq);
  auto algorithm = r.read(der::kSequence);
  auto data = r.read(der::kOctetString);
  if (!algorithm || !data || !r.empty()) return Error::UnsupportedFormat;
  der::Reader a(*algorithm);
  auto scheme = a.read(der::kOid);
  auto params = a.read(der::kSequence);
  if (!scheme || !is(*scheme, kPbes2) || !params) return Error::UnsupportedFormat;
  der::Reader pr(*params);
  auto kdf = pr.read(der::kSequence);
  auto enc = pr.read(der::kSequence);
  if (!kdf || !enc) return Error::UnsupportedFormat;
  der::Reader kr(*kdf);
  auto kdf_oid = kr.read(der::kOid);
  auto kdf_params = kr.read(der::kSequence);
  if (!kdf_oid || !is(*kdf_oid, kPbkdf2) || !kdf_params) return Error::UnsupportedFormat;
  der::Reader kp(*kdf_params);
  auto salt = kp.read(der::kOctetString);
  auto iterations = kp.read_small();
  if (!salt || !iterations || *iterations == 0) return Error::UnsupportedFormat;
  if (*iterations > kMaxPbkdf2Iterations) return Error::UnsupportedFormat;
  std::optional<std::uint64_t> key_length;
  if (kp.peek() == der::kInteger) key_length = kp.read_small();
  Span prf(kHmacSha1, sizeof kHmacSha1);
  if (kp.peek() == der::kSequence) {
    der::Reader pp(*kp.read(der::kSequence));
    auto prf_oid = pp.read(der::kOid);
    if (!prf_oid) return Error::UnsupportedFormat;
    prf = *prf_oid;
  }
  der::Reader er(*enc);
  auto enc_oid = er.read(der::kOid);
  auto iv = er.read(der::kOctetString);
  if (!enc_oid || !iv) return Error::UnsupportedFormat;
  std::size_t key_size = is(*enc_oid, kAes128) ? 16 : is(*enc_oid, kAes192) ? 24 : is(*enc_oid, kAes256) ? 32 : 0;
  if (key_size == 0 || (key_length && *key_length != key_size)) return Error::UnsupportedFormat;
  if (data->empty() || data->size() % AES_BLOCK_SIZE != 0 || iv->size() != AES_BLOCK_SIZE) return Error::UnsupportedFormat;
  if (!passphrase) return Error::PassphraseProtected;
  const auto& pass = passphrase->rawValue();
  auto pw = reinterpret_cast<const std::uint8_t*>(pass.data());
  crypto::SecretBuffer key(key_size);
  auto n = static_cast<unsigned>(*iterations);
  if (is(prf, kHmacSha1)) pbkdf2_hmac_sha1(pass.size(), pw, n, salt->size(), salt->data(), key_size, key.data());
  else if (is(prf, kHmacSha256)) pbkdf2_hmac_sha256(pass.size(), pw, n, salt->size(), salt->data(), key_size, key.data());
  else if (is(prf, kHmacSha384)) pbkdf2_hmac_sha384(pass.size(), pw, n, salt->size(), salt->data(), key_size, key.data());
  else if (is(prf, kHmacSha512)) pbkdf2_hmac_sha512(pass.size(), pw, n, salt->size(), salt->data(), key_size, key.data());
  else return Error::UnsupportedFormat;
  crypto::SecretBuffer plain(*data);
  aes_cbc_decrypt(key.span(), *iv, plain.span());
  std::size_t length = 0;
  if (!unpad(plain, length, AES_BLOCK_SIZE)) return Error::IncorrectPassphrase;
  return crypto::SecretBuffer(plain.span().first(length));
}

// ---- PEM armour ---------------------------------------------------------------

struct PEMArmor {
  std::string label;
  crypto::SecretBuffer body;
  bool isEncrypted = false;
  std::string dekInfo;  ///< the legacy DEK-Info header, when present
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

Result<PEMArmor, Error> read_armor(std::string_view text) {
  constexpr std::size_t kMaxText = 1 << 20;
  if (text.size() > kMaxText) return Error::UnsupportedFormat;
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= text.size();) {
    auto nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(trim(text.substr(at, nl - at)));
    at = nl + 1;
  }
  std::size_t i = 0;
  while (i < lines.size() && lines[i].empty()) ++i;
  if (i == lines.size()) return Error::UnsupportedFormat;
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  auto& first = lines[i];
  if (first.rfind(kBegin, 0) != 0 || first.size() < kBegin.size() + kDashes.size() ||
      first.substr(first.size() - kDashes.size()) != kDashes)
    return Error::UnsupportedFormat;
  PEMArmor armor;
  armor.label = std::string(first.substr(kBegin.size(), first.size() - kBegin.size() - kDashes.size()));
  const std::string end = std::string("-----END ").append(armor.label).append("-----");
  ++i;
  // Headers ("Name: value") until a blank line, as the legacy encryption writes them.
  std::string proc_type;
  if (i < lines.size() && lines[i].find(':') != std::string_view::npos) {
    for (; i < lines.size() && !lines[i].empty(); ++i) {
      auto colon = lines[i].find(':');
      if (colon == std::string_view::npos) return Error::UnsupportedFormat;
      auto name = trim(lines[i].substr(0, colon));
      auto value = trim(lines[i].substr(colon + 1));
      if (name == "Proc-Type") proc_type = value;
      else if (name == "DEK-Info") armor.dekInfo = value;
    }
  }
  std::string b64;
  bool closed = false;
  for (; i < lines.size(); ++i) {
    if (lines[i] == end) {
      closed = true;
      ++i;
      break;
    }
    if (lines[i].rfind("-----", 0) == 0) return Error::UnsupportedFormat;
    b64.append(lines[i]);
  }
  if (!closed) return Error::UnsupportedFormat;
  for (; i < lines.size(); ++i)
    if (!lines[i].empty()) return Error::UnsupportedFormat;  // a second block, or anything else
  auto body = encoding::base64_decode(b64);
  crypto::memzero(b64.data(), b64.size());
  if (!body) return Error::UnsupportedFormat;
  armor.body = crypto::SecretBuffer(*body);
  crypto::memzero(*body);
  if (!proc_type.empty()) {
    if (proc_type != "4,ENCRYPTED" || armor.dekInfo.empty()) return Error::UnsupportedFormat;
    armor.isEncrypted = true;
  }
  if (armor.label == "ENCRYPTED PRIVATE KEY") armor.isEncrypted = true;
  return armor;
}

}  // namespace

Result<SSHPrivateKey, SSHPrivateKeyFormatError> readSSHPrivateKey(std::string_view text,
                                                                   const std::optional<redaction::SecretText>& passphrase) {
  auto armor = read_armor(text);
  if (!armor) return std::move(armor).error();
  const auto& label = armor->label;
  if (label == "OPENSSH PRIVATE KEY") return read_openssh(armor->body.span(), passphrase);

  crypto::SecretBuffer der;
  bool decrypted = false;
  if (label == "ENCRYPTED PRIVATE KEY") {
    auto plain = pbes2_decrypt(armor->body.span(), passphrase);
    if (!plain) return std::move(plain).error();
    der = std::move(*plain);
    decrypted = true;
  } else if (armor->isEncrypted) {
    if (label != "RSA PRIVATE KEY" && label != "EC PRIVATE KEY") return Error::UnsupportedFormat;
    auto plain = legacy_decrypt(armor->dekInfo, armor->body.span(), passphrase);
    if (!plain) return std::move(plain).error();
    der = std::move(*plain);
    decrypted = true;
  } else {
    der = std::move(armor->body);
  }
  std::optional<SSHPrivateKey> key;
  if (label == "RSA PRIVATE KEY") key = read_pkcs1(der.span());
  else if (label == "EC PRIVATE KEY") key = read_sec1(der.span(), std::nullopt);
  else if (label == "PRIVATE KEY" || label == "ENCRYPTED PRIVATE KEY") key = read_pkcs8(der.span());
  else return Error::UnsupportedFormat;
  if (!key) return decrypted ? Error::IncorrectPassphrase : Error::UnsupportedFormat;
  return std::move(*key);
}

std::vector<std::uint8_t> SSHPrivateKey::publicKeyBlob() const {
  Bytes blob;
  keys::put_string(blob, keyType());
  Wire w(fields_.span());
  switch (kind_) {
    case Case::Ed25519:
      keys::put_string(blob, *w.string());
      break;
    case Case::EcdsaP256:
    case Case::EcdsaP384:
    case Case::EcdsaP521: {
      auto curve = w.string();
      auto point = w.string();
      keys::put_string(blob, *curve);
      keys::put_string(blob, *point);
      break;
    }
    case Case::Rsa: {
      auto n = w.mpint();
      auto e = w.mpint();
      keys::put_mpint(blob, *e);
      keys::put_mpint(blob, *n);
      break;
    }
  }
  return blob;
}

std::string SSHPrivateKey::authorizedKey() const {
  return std::string(keyType()).append(" ").append(encoding::base64_encode(publicKeyBlob()));
}

crypto::SecretBuffer SSHPrivateKey::openSSHKeyFile() const {
  Bytes section;
  auto check = crypto::random_array<4>();
  section.insert(section.end(), check.begin(), check.end());
  section.insert(section.end(), check.begin(), check.end());
  keys::put_string(section, keyType());
  section.insert(section.end(), fields_.span().begin(), fields_.span().end());
  keys::put_string(section, std::string_view());
  for (std::uint8_t pad = 1; section.size() % 8 != 0; ++pad) section.push_back(pad);

  static constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  // Built from the magic rather than inserted into an empty vector: docs/compiler-notes.md,
  // "-Wstringop-overflow on inserting a constant into an empty vector".
  Bytes body(kMagic.begin(), kMagic.end());
  keys::put_string(body, std::string_view("none"));
  keys::put_string(body, std::string_view("none"));
  keys::put_string(body, std::string_view());
  body.insert(body.end(), {0, 0, 0, 1});
  keys::put_string(body, publicKeyBlob());
  keys::put_string(body, section);
  crypto::memzero(section);

  std::string b64 = encoding::base64_encode(body);
  crypto::memzero(body);
  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t at = 0; at < b64.size(); at += 70) text.append(b64.substr(at, 70)).append("\n");
  text.append("-----END OPENSSH PRIVATE KEY-----\n");
  crypto::memzero(b64.data(), b64.size());
  crypto::SecretBuffer out(Span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  crypto::memzero(text.data(), text.size());
  return out;
}

}  // namespace security_feature
