/*
 * Converts between public keys, their DER form and the server names that carry them, and decides
 * which peer keys a handshake accepts. A server name holds the expected key in its first label, so
 * the client's verifier can rebuild the exact bytes the server must present from the name alone.
 * The server's verifier has no name to go by and checks only the form of the key. Both refuse a
 * peer that sends intermediates, as a raw key has no chain.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "encoding/text.hpp"
#include "tls.hpp"

namespace pellok::tls {
namespace {

// The labels are views into name and must not outlive it. Empty labels are kept: "a.b." gives "a",
// "b" and "", and an empty name gives one empty label.
std::vector<std::string_view> split_labels(std::string_view name) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    const auto dot = name.find('.', start);
    labels.push_back(
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
    // At most nine labels come back, however many dots the name has; the caller accepts exactly
    // three.
    if (labels.size() > 8) break;  // anything this long is refused anyway
  }
  return labels;
}

bool is_ip_address(std::string_view name) {
  // Bounds the copy below; a longer text counts as no address.
  if (name.size() > 64) return false;
  // inet_pton needs a terminating null, which a string_view does not promise.
  std::string text(name);
  // Removes the brackets of the URL form, so "[::1]" is tested as "::1".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // Sixteen bytes hold an IPv6 address, the larger of the two results; the bytes themselves are
  // not used.
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// The verifiers' error for a key the kit's parser refused.
diagnostics::Error key_error(::tls::PeerKeyErrc e) {
  switch (e) {
    case ::tls::PeerKeyErrc::SmallOrder:
      return diagnostics::Error(VerifyErrc::SmallOrderKey);
    case ::tls::PeerKeyErrc::NotACurvePoint:
      return diagnostics::Error(VerifyErrc::BadEncoding)
          .with_source(diagnostics::Error(pellok_base::KeyParseErrc::InvalidKeyData));
    // Shares the plain BadEncoding below, without the source error that a bad curve point gets.
    case ::tls::PeerKeyErrc::NotEd25519Spki:
      break;
  }
  return diagnostics::Error(VerifyErrc::BadEncoding);
}

}  // namespace

const diagnostics::ErrorDomain& error_domain(VerifyErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "VerifyError",
      {{VerifyErrc::UnsupportedNameType, "UnsupportedNameType", "unsupported name type"},
       {VerifyErrc::NotValidForName, "NotValidForName",
        "invalid peer certificate: certificate not valid for name"},
       {VerifyErrc::UnknownIssuer, "UnknownIssuer", "invalid peer certificate: UnknownIssuer"},
       {VerifyErrc::PeerIncompatible, "PeerIncompatible",
        "peer is incompatible: TLS 1.2 signatures are not supported"},
       {VerifyErrc::BadEncoding, "BadEncoding", "invalid peer certificate: BadEncoding"},
       {VerifyErrc::SmallOrderKey, "SmallOrderKey", "invalid peer certificate: key of small order"},
       {VerifyErrc::UnsupportedCertificateType, "UnsupportedCertificateType",
        "invalid peer certificate: not a raw public key"}}};
  return domain;
}

const diagnostics::ErrorDomain& error_domain(CryptoProviderErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "CryptoProviderError",
      {{CryptoProviderErrc::CryptoProviderIncompatible, "CryptoProviderIncompatible",
        "The configured crypto provider is incompatible with pellok and QUIC encryption"},
       {CryptoProviderErrc::CryptoProviderNoInitialCipherSuite, "CryptoProviderNoInitialCipherSuite",
        "The configured crypto provider is missing support for TLS13_AES_128_GCM_SHA256, which is required "
        "for "
        "QUIC initial packets."}}};
  return domain;
}

SpkiDer public_key_spki_der(const PublicKey& key) {
  return ::tls::ed25519_spki_der(key.span());
}

diagnostics::Result<PublicKey> public_key_from_spki(std::span<const std::uint8_t> der) {
  const auto key = ::tls::ed25519_from_spki(der);
  if (!key) return key_error(key.error());
  auto parsed = PublicKey::from_bytes(*key);  // a curve point: the kit's parser checked it
  if (!parsed) return diagnostics::Error(VerifyErrc::BadEncoding).with_source(parsed.error());
  return *parsed;
}

// The inverse of the decoding in verify_server_cert, which requires these same two last labels: a
// change to the suffix has to be made in both places. The top-level domain "invalid" is reserved
// and never resolves in DNS.
std::string server_name(const PublicKey& key) {
  return key.to_base32hex() + ".pellok.invalid";
}

diagnostics::Result<void> ServerCertificateVerifier::verify_server_cert(
    std::span<const std::uint8_t> end_entity, std::size_t intermediates, std::string_view name) const {
  if (is_ip_address(name)) return diagnostics::Error(VerifyErrc::UnsupportedNameType);
  const auto labels = split_labels(name);
  // The match is exact and case-sensitive, and a trailing dot is refused because it adds a fourth,
  // empty label.
  if (labels.size() != 3 || labels[1] != "pellok" || labels[2] != "invalid") {
    return diagnostics::Error(VerifyErrc::NotValidForName);
  }
  const auto decoded = encoding::base32hex_decode(labels[0]);
  // Text that does not decode, or decodes to the wrong number of bytes, cannot name a key and is
  // the fault of the name, not of the peer.
  if (!decoded || decoded->size() != PublicKey::kSize) return diagnostics::Error(VerifyErrc::NotValidForName);
  const auto expected = PublicKey::from_slice(*decoded);
  if (!expected) return diagnostics::Error(VerifyErrc::NotValidForName);
  if (intermediates != 0) return diagnostics::Error(VerifyErrc::UnknownIssuer);
  // Rebuilds the DER form of the expected key and compares all of it, so the same key in another
  // encoding is refused too. The sizes are compared first because std::equal reads spki.size()
  // bytes from end_entity.
  const auto spki = public_key_spki_der(*expected);
  if (end_entity.size() != spki.size() || !std::equal(spki.begin(), spki.end(), end_entity.begin())) {
    return diagnostics::Error(VerifyErrc::UnknownIssuer);
  }
  // A key of small order cannot sign; a peer must never be accepted under it.
  if (const auto key = ::tls::peer_key_from_spki(end_entity); !key) return key_error(key.error());
  return {};
}

// Any peer with a well-formed key that is not of small order passes, whoever it is;
// peer_public_key then tells which key it was.
diagnostics::Result<void> ClientCertificateVerifier::verify_client_cert(
    std::span<const std::uint8_t> end_entity, std::size_t intermediates) const {
  if (intermediates != 0) return diagnostics::Error(VerifyErrc::UnknownIssuer);
  if (const auto key = ::tls::peer_key_from_spki(end_entity); !key) return key_error(key.error());
  return {};
}

bool Ed25519Verifier::verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                             std::span<const std::uint8_t> signature) {
  // The length must be checked before first<64>() below, which is undefined on a shorter span.
  if (public_key.size() != PublicKey::kSize || signature.size() != 64) return false;
  const auto key = PublicKey::from_slice(public_key);
  if (!key) return false;
  return static_cast<bool>(key->verify(message, signature.first<64>()));
}

}  // namespace pellok::tls
