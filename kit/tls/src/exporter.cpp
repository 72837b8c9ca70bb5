/*
 * Keeps a copy of a TLS 1.3 session's exporter secret and derives keying material from it without
 * the session. A keylog hook passes secrets to take(), which stores the one labelled
 * EXPORTER_SECRET together with its hash and length. derive() then runs two HKDF expansions over
 * that copy. Until a take() succeeds, and again after wipe(), derive() answers NotReady. The
 * limits derive() checks first are what let the expansion write its lengths and counter in single
 * bytes.
 */
#include "tls/exporter.hpp"

#include <gnutls/crypto.h>

#include <array>
#include <cstring>

#include "crypto/bytes.hpp"
#include "tls/gnutls_error.hpp"

namespace tls {

// Built on the first call and kept until the process exits, so errors can refer to it.
const diagnostics::ErrorDomain& error_domain(ExporterErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "TlsExporter",
      {{ExporterErrc::NotReady, "NotReady", "No exporter secret yet"},
       {ExporterErrc::BadRequest, "BadRequest", "Exporter request out of range"}}};
  return domain;
}

namespace {

// The output size of SHA-512, the longest hash mac_of() accepts, so a Scratch holds one hash or
// HMAC block of any of them.
constexpr std::size_t kMaxHash = 64;
constexpr std::string_view kLabelPrefix = "tls13 ";

// An unlisted hash gives GNUTLS_MAC_UNKNOWN, on which take() refuses the secret; a stored hash
// therefore has its HMAC here.
gnutls_mac_algorithm_t mac_of(gnutls_digest_algorithm_t hash) {
  switch (hash) {
    case GNUTLS_DIG_SHA256:
      return GNUTLS_MAC_SHA256;
    case GNUTLS_DIG_SHA384:
      return GNUTLS_MAC_SHA384;
    case GNUTLS_DIG_SHA512:
      return GNUTLS_MAC_SHA512;
    default:
      return GNUTLS_MAC_UNKNOWN;
  }
}

// Wipes a stack buffer of intermediate key material when it goes out of scope.
struct Scratch {
  std::array<std::uint8_t, kMaxHash> bytes{};
  ~Scratch() { crypto::memzero(bytes); }
};

// HKDF-Expand-Label(secret, label, context, out.size()), RFC 8446 section 7.1: HKDF-Expand with
// the info (length, "tls13 " + label, context), each prefixed by its length.
diagnostics::Result<void> expand_label(gnutls_mac_algorithm_t mac, std::size_t hash_size,
                                       std::span<const std::uint8_t> secret, std::string_view label,
                                       std::span<const std::uint8_t> context, std::span<std::uint8_t> out) {
  std::vector<std::uint8_t> info;
  // The 4 is two bytes of output length and one length byte each for label and context.
  info.reserve(4 + kLabelPrefix.size() + label.size() + context.size());
  // Network byte order: 8160 bytes go in as 0x1f, 0xe0. derive() allows at most 255 * 64 = 16320,
  // so two bytes suffice.
  info.push_back(static_cast<std::uint8_t>(out.size() >> 8));
  info.push_back(static_cast<std::uint8_t>(out.size()));
  info.push_back(static_cast<std::uint8_t>(kLabelPrefix.size() + label.size()));
  info.insert(info.end(), kLabelPrefix.begin(), kLabelPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(static_cast<std::uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  // T(i) = HMAC(secret, T(i-1) | info | i); T(0) is empty.
  std::vector<std::uint8_t> block;
  // Reserved for the longest block, so it never reallocates: a reallocation would free memory
  // still holding T(i-1), out of reach of the memzero below.
  block.reserve(hash_size + info.size() + 1);
  Scratch t;
  std::size_t done = 0;
  // derive() caps the length at 255 hashes, so the last counter used is at most 255. With SHA-256,
  // 100 bytes take four rounds, the last one giving 4 bytes.
  for (std::uint8_t i = 1; done < out.size(); ++i) {
    block.clear();
    if (i > 1) block.insert(block.end(), t.bytes.begin(), t.bytes.begin() + static_cast<std::ptrdiff_t>(hash_size));
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    const int rc = gnutls_hmac_fast(mac, secret.data(), secret.size(), block.data(), block.size(), t.bytes.data());
    if (rc < 0) {
      crypto::memzero(block);
      return gnutls_error(rc, "gnutls_hmac_fast");
    }
    const std::size_t n = std::min(hash_size, out.size() - done);
    std::memcpy(out.data() + done, t.bytes.data(), n);
    done += n;
  }
  crypto::memzero(block);
  return {};
}

}  // namespace

// Another label leaves a stored secret as it was; an exporter secret that does not fit the
// session's hash wipes it.
bool Exporter::take(gnutls_session_t session, std::string_view label, const gnutls_datum_t& secret) noexcept {
  if (label != "EXPORTER_SECRET") return false;
  const auto hash = gnutls_prf_hash_get(session);
  const std::size_t size = gnutls_hash_get_len(hash);
  // The secret must be exactly one hash long, since derive() uses size_ for both lengths. The
  // comparison with secret_ bounds the memcpy.
  if (mac_of(hash) == GNUTLS_MAC_UNKNOWN || size == 0 || size > secret_.size() || secret.size != size) {
    wipe();
    return false;
  }
  std::memcpy(secret_.data(), secret.data, size);
  size_ = size;
  hash_ = hash;
  return true;
}

diagnostics::Result<std::vector<std::uint8_t>> Exporter::derive(std::string_view label,
                                                                std::span<const std::uint8_t> context,
                                                                std::size_t length) const {
  if (!ready()) return diagnostics::Error(ExporterErrc::NotReady);
  // Label and six-byte prefix share a one-byte length, which leaves 249 bytes for the label.
  if (label.size() > 255 - kLabelPrefix.size())
    return diagnostics::Error(ExporterErrc::BadRequest).with_detail("label too long");
  // HKDF expands to 255 blocks at most: 8160 bytes with SHA-256, 12240 with SHA-384.
  if (length == 0 || length > 255 * size_)
    return diagnostics::Error(ExporterErrc::BadRequest).with_detail("length out of range");
  const auto mac = mac_of(hash_);
  const std::span<const std::uint8_t> secret(secret_.data(), size_);
  // Derive-Secret(secret, label, "") = HKDF-Expand-Label(secret, label, Hash(""), Hash.length)
  static constexpr std::uint8_t kNothing = 0;
  Scratch empty_hash;
  if (const int rc = gnutls_hash_fast(hash_, &kNothing, 0, empty_hash.bytes.data()); rc < 0)
    return gnutls_error(rc, "gnutls_hash_fast");
  Scratch derived;
  const std::span<std::uint8_t> derived_secret(derived.bytes.data(), size_);
  if (auto r = expand_label(mac, size_, secret, label, {empty_hash.bytes.data(), size_}, derived_secret); !r)
    return std::move(r).error();
  // ... then HKDF-Expand-Label(that, "exporter", Hash(context), length).
  Scratch context_hash;
  // The data pointer of an empty span may be null, so kNothing gives GnuTLS a real address to read
  // zero bytes from.
  if (const int rc = gnutls_hash_fast(hash_, context.empty() ? &kNothing : context.data(), context.size(), context_hash.bytes.data()); rc < 0)
    return gnutls_error(rc, "gnutls_hash_fast");
  std::vector<std::uint8_t> out(length);
  if (auto r = expand_label(mac, size_, derived_secret, "exporter", {context_hash.bytes.data(), size_}, out); !r)
    return std::move(r).error();
  return out;
}

void Exporter::wipe() noexcept {
  secret_.wipe();
  size_ = 0;
  hash_ = GNUTLS_DIG_UNKNOWN;
}

}  // namespace tls
