/*
 * Turns the chosen kind of trust roots into the TLS client configuration that TlsStream::connect()
 * takes, and describes that choice for debug output. The two root kinds build a trust and leave
 * the verifier null, the third does the reverse. An error from building either goes back to the
 * caller as it is.
 */
#include "pellok_http/ca_roots.hpp"

namespace pellok_http {

diagnostics::Result<std::shared_ptr<const TlsClientConfig>> CaRootsConfig::client_config() const {
  if (const auto* p = std::get_if<PublicRoots>(&kind)) {
    auto trust = tls::X509Trust::system_and(p->extra_roots);
    if (!trust) return std::move(trust).error();
    auto shared = std::move(*trust);
    return std::make_shared<const TlsClientConfig>(shared, shared, nullptr);
  }
  if (const auto* c = std::get_if<CustomRoots>(&kind)) {
    auto trust = tls::X509Trust::only(c->roots);
    if (!trust) return std::move(trust).error();
    auto shared = std::move(*trust);
    return std::make_shared<const TlsClientConfig>(shared, shared, nullptr);
  }
  const auto& v = std::get<CustomVerifier>(kind);
  // Without a function there is nothing to trust: fail closed.
  if (!v.make_verifier) return diagnostics::Error(tls::X509Errc::NoRootAnchors);
  auto verifier = v.make_verifier();
  if (!verifier) return std::move(verifier).error();
  auto none = tls::X509Trust::none();
  if (!none) return std::move(none).error();
  // TlsStream::verify() asks the verifier only when there is no trust, hence the null first
  // argument. The empty trust still fills the second place, because connect() refuses a
  // configuration without credentials.
  return std::make_shared<const TlsClientConfig>(nullptr, std::move(*none),
                                                 std::make_shared<const ServerCertVerifier>(std::move(*verifier)));
}

std::string CaRootsConfig::debug() const {
  if (const auto* p = std::get_if<PublicRoots>(&kind)) {
    return "PublicRoots { extra_roots: " + std::to_string(p->extra_roots.size()) + " certificates }";
  }
  if (const auto* c = std::get_if<CustomRoots>(&kind)) {
    return "CustomRoots { roots: " + std::to_string(c->roots.size()) + " certificates }";
  }
  return "CustomVerifier { make_verifier: .. }";
}

}  // namespace pellok_http
