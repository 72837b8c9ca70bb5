#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "encoding/text.hpp"
#include "pellok/tls.hpp"

namespace pellok::tls {
namespace {

constexpr std::array<std::uint8_t, 12> kSpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

std::vector<std::string_view> split_labels(std::string_view name) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    const auto dot = name.find('.', start);
    labels.push_back(
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
    if (labels.size() > 8) break;  // anything this long is refused anyway
  }
  return labels;
}

bool is_ip_address(std::string_view name) {
  if (name.size() > 64) return false;
  std::string text(name);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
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

const diagnostics::ErrorDomain& error_domain(GnutlsErrc) noexcept {
  static const diagnostics::ErrorDomain domain{"GnutlsError",
                                               {{GnutlsErrc::Failure, "Failure", "TLS library failure"}}};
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
  SpkiDer der{};
  std::copy(kSpkiPrefix.begin(), kSpkiPrefix.end(), der.begin());
  std::copy(key.bytes().begin(), key.bytes().end(), der.begin() + kSpkiPrefix.size());
  return der;
}

diagnostics::Result<PublicKey> public_key_from_spki(std::span<const std::uint8_t> der) {
  if (der.size() != kSpkiSize || !std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), der.begin())) {
    return diagnostics::Error(VerifyErrc::BadEncoding);
  }
  auto key = PublicKey::from_slice(der.subspan(kSpkiPrefix.size()));
  if (!key) return diagnostics::Error(VerifyErrc::BadEncoding).with_source(key.error());
  return *key;
}

std::string server_name(const PublicKey& key) {
  return key.to_base32hex() + ".pellok.invalid";
}

diagnostics::Result<void> ServerCertificateVerifier::verify_server_cert(
    std::span<const std::uint8_t> end_entity, std::size_t intermediates, std::string_view name) const {
  if (is_ip_address(name)) return diagnostics::Error(VerifyErrc::UnsupportedNameType);
  const auto labels = split_labels(name);
  if (labels.size() != 3 || labels[1] != "pellok" || labels[2] != "invalid") {
    return diagnostics::Error(VerifyErrc::NotValidForName);
  }
  const auto decoded = encoding::base32hex_decode(labels[0]);
  if (!decoded || decoded->size() != PublicKey::kSize) return diagnostics::Error(VerifyErrc::NotValidForName);
  const auto expected = PublicKey::from_slice(*decoded);
  if (!expected) return diagnostics::Error(VerifyErrc::NotValidForName);
  if (intermediates != 0) return diagnostics::Error(VerifyErrc::UnknownIssuer);
  const auto spki = public_key_spki_der(*expected);
  if (end_entity.size() != spki.size() || !std::equal(spki.begin(), spki.end(), end_entity.begin())) {
    return diagnostics::Error(VerifyErrc::UnknownIssuer);
  }
  // A key of small order cannot sign; a peer must never be accepted under it.
  if (expected->has_small_order()) return diagnostics::Error(VerifyErrc::SmallOrderKey);
  return {};
}

diagnostics::Result<void> ClientCertificateVerifier::verify_client_cert(
    std::span<const std::uint8_t> end_entity, std::size_t intermediates) const {
  if (intermediates != 0) return diagnostics::Error(VerifyErrc::UnknownIssuer);
  const auto key = public_key_from_spki(end_entity);
  if (!key) return key.error();
  if (key->has_small_order()) return diagnostics::Error(VerifyErrc::SmallOrderKey);
  return {};
}

bool Ed25519Verifier::verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                             std::span<const std::uint8_t> signature) {
  if (public_key.size() != PublicKey::kSize || signature.size() != 64) return false;
  const auto key = PublicKey::from_slice(public_key);
  if (!key) return false;
  return static_cast<bool>(key->verify(message, signature.first<64>()));
}

}  // namespace pellok::tls
