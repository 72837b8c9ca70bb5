// A peer's SubjectPublicKeyInfo and a server name from outside, through both
// verifiers. Input: one length byte, that many SPKI bytes, then the name.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t spki_len = std::min<std::size_t>(data[0], size - 1);
  const std::span<const std::uint8_t> spki(data + 1, spki_len);
  const std::string_view name(reinterpret_cast<const char*>(data + 1 + spki_len), size - 1 - spki_len);
  const auto server = pellok::tls::ServerCertificateVerifier{}.verify_server_cert(spki, 0, name);
  const auto client = pellok::tls::ClientCertificateVerifier{}.verify_client_cert(spki, 0);
  // A server accepted under a name is always a client key the accepting side takes too.
  if (server && !client) __builtin_trap();
  if (server) {
    const auto key = pellok::tls::public_key_from_spki(spki);
    if (!key || pellok::tls::server_name(*key) != name) __builtin_trap();
  }
  return 0;
}
