#include "tls/x509.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "tls/gnutls_error.hpp"

namespace tls {

const diagnostics::ErrorDomain& error_domain(X509Errc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "X509Error", {{X509Errc::NoRootAnchors, "NoRootAnchors", "no root trust anchors were provided"}}};
  return domain;
}

namespace {

// Adds each readable DER certificate as a trust anchor; returns how many were added.
std::size_t add_anchors(gnutls_certificate_credentials_t cred, std::span<const std::vector<std::uint8_t>> ders) {
  std::size_t added = 0;
  for (const auto& der : ders) {
    if (der.empty()) continue;
    const gnutls_datum_t datum{const_cast<std::uint8_t*>(der.data()), static_cast<unsigned>(der.size())};
    if (gnutls_certificate_set_x509_trust_mem(cred, &datum, GNUTLS_X509_FMT_DER) > 0) ++added;
  }
  return added;
}

bool dns_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

diagnostics::Result<std::shared_ptr<const X509Trust>> X509Trust::system_and(
    std::span<const std::vector<std::uint8_t>> extra) {
  // The system store, parsed, takes some 3 MB: every caller asking for the same extra roots
  // shares one copy while any of them holds it (the credentials are only read once made).
  static std::mutex mutex;
  static std::vector<std::pair<std::vector<std::vector<std::uint8_t>>, std::weak_ptr<const X509Trust>>> made;
  std::lock_guard lock(mutex);
  std::erase_if(made, [](const auto& m) { return m.second.expired(); });
  for (const auto& [roots, trust] : made) {
    if (!std::ranges::equal(roots, extra)) continue;
    if (auto shared = trust.lock()) return shared;
  }
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&cred); rc < 0) {
    return gnutls_error(rc, "gnutls_certificate_allocate_credentials");
  }
  // A machine without a readable system store still gets the extra roots.
  const int system = gnutls_certificate_set_x509_system_trust(cred);
  const std::size_t anchors = (system > 0 ? static_cast<std::size_t>(system) : 0) + add_anchors(cred, extra);
  auto trust = std::shared_ptr<const X509Trust>(new X509Trust(cred, anchors));
  made.emplace_back(std::vector<std::vector<std::uint8_t>>(extra.begin(), extra.end()), trust);
  return trust;
}

diagnostics::Result<std::shared_ptr<const X509Trust>> X509Trust::only(
    std::span<const std::vector<std::uint8_t>> roots) {
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&cred); rc < 0) {
    return gnutls_error(rc, "gnutls_certificate_allocate_credentials");
  }
  const std::size_t anchors = add_anchors(cred, roots);
  if (anchors == 0) {
    gnutls_certificate_free_credentials(cred);
    return diagnostics::Error(X509Errc::NoRootAnchors);
  }
  return std::shared_ptr<const X509Trust>(new X509Trust(cred, anchors));
}

diagnostics::Result<std::shared_ptr<const X509Trust>> X509Trust::none() {
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&cred); rc < 0) {
    return gnutls_error(rc, "gnutls_certificate_allocate_credentials");
  }
  return std::shared_ptr<const X509Trust>(new X509Trust(cred, 0));
}

X509Trust::~X509Trust() {
  gnutls_certificate_free_credentials(cred_);
}

std::optional<ServerIdentity> ServerIdentity::parse(std::string_view host) {
  if (host.empty() || host.size() > 253 + 1) return std::nullopt;
  const std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return ServerIdentity{text, true};
  }
  std::string name;
  name.reserve(host.size());
  for (char c : host) name.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  if (name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return std::nullopt;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('.', start), name.size());
    const std::string_view label(name.data() + start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), dns_label_char)) {
      return std::nullopt;
    }
    start = end + 1;
  }
  return ServerIdentity{std::move(name), false};
}

const char* x509_client_priority_string() noexcept {
  return "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
}

diagnostics::Result<void> configure_x509_client(gnutls_session_t session, const X509Trust& trust,
                                                const ServerIdentity& server, X509Check check) {
  const char* err_pos = nullptr;
  if (int rc = gnutls_priority_set_direct(session, x509_client_priority_string(), &err_pos); rc < 0) {
    return gnutls_error(rc, "gnutls_priority_set_direct");
  }
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, trust.credentials()); rc < 0) {
    return gnutls_error(rc, "gnutls_credentials_set");
  }
  // GnuTLS matches an IP address's text against the certificate's IP address names.
  if (check == X509Check::ChainAndName) gnutls_session_set_verify_cert(session, server.name.c_str(), 0);
  if (!server.is_ip) {
    if (int rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server.name.data(), server.name.size()); rc < 0) {
      return gnutls_error(rc, "gnutls_server_name_set");
    }
  }
  return {};
}

std::vector<std::span<const std::uint8_t>> peer_x509_chain(gnutls_session_t session) {
  std::vector<std::span<const std::uint8_t>> out;
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) return out;
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  for (unsigned i = 0; certs != nullptr && i < count; ++i) out.emplace_back(certs[i].data, certs[i].size);
  return out;
}

diagnostics::Result<std::shared_ptr<const X509ServerCredentials>> X509ServerCredentials::from_pem(
    std::string_view chain_pem, std::string_view key_pem) {
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&cred); rc < 0) {
    return gnutls_error(rc, "gnutls_certificate_allocate_credentials");
  }
  const gnutls_datum_t chain{reinterpret_cast<unsigned char*>(const_cast<char*>(chain_pem.data())),
                             static_cast<unsigned>(chain_pem.size())};
  const gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(key_pem.data())),
                           static_cast<unsigned>(key_pem.size())};
  if (int rc = gnutls_certificate_set_x509_key_mem(cred, &chain, &key, GNUTLS_X509_FMT_PEM); rc < 0) {
    gnutls_certificate_free_credentials(cred);
    return gnutls_error(rc, "gnutls_certificate_set_x509_key_mem");
  }
  return std::shared_ptr<const X509ServerCredentials>(new X509ServerCredentials(cred));
}

X509ServerCredentials::~X509ServerCredentials() {
  gnutls_certificate_free_credentials(cred_);
}

diagnostics::Result<void> configure_x509_server(gnutls_session_t session, const X509ServerCredentials& credentials,
                                                const char* priority) {
  const char* err_pos = nullptr;
  if (int rc = gnutls_priority_set_direct(session, priority ? priority : x509_client_priority_string(), &err_pos);
      rc < 0) {
    return gnutls_error(rc, "gnutls_priority_set_direct");
  }
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials.credentials()); rc < 0) {
    return gnutls_error(rc, "gnutls_credentials_set");
  }
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
  return {};
}

}  // namespace tls
