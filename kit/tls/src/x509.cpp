/*
 * Handles X.509 for TLS: trust anchors, the check of a server's chain and name, and session setup
 * for clients and servers. An X509Trust keeps its anchors as DER with their subject and issuer,
 * and credentials_for() parses just those a given chain may need. configure_x509_client() gives
 * the session credentials without anchors. Once the handshake has brought the server's chain,
 * verify_x509_server() swaps in credentials that hold the picked anchors, runs the check and puts
 * the former ones back.
 */
#include "tls/x509.hpp"

#include <arpa/inet.h>
#include <gnutls/x509.h>
#include <malloc.h>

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

using Bytes = std::vector<std::uint8_t>;

// A copy of a datum GnuTLS allocated, which it frees.
Bytes take_datum(gnutls_datum_t& d) {
  Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  // Clearing the datum leaves no pointer to the freed memory with the caller.
  d = {};
  return out;
}

// A certificate parsed from DER; null when it cannot be read.
struct Crt {
  gnutls_x509_crt_t crt = nullptr;
  // Failure leaves crt null instead of throwing, so users test it before use. The const_cast is
  // there because a datum has no const pointer; the import only reads it.
  explicit Crt(std::span<const std::uint8_t> der) {
    if (der.empty() || gnutls_x509_crt_init(&crt) < 0) return;
    const gnutls_datum_t datum{const_cast<std::uint8_t*>(der.data()), static_cast<unsigned>(der.size())};
    if (gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER) < 0) {
      gnutls_x509_crt_deinit(crt);
      crt = nullptr;
    }
  }
  ~Crt() {
    if (crt) gnutls_x509_crt_deinit(crt);
  }
  Crt(const Crt&) = delete;
  Crt& operator=(const Crt&) = delete;
  // Hands the certificate over: crt becomes null, so the destructor leaves it alone.
  // credentials_for() needs this to pass certificates to a trust list.
  gnutls_x509_crt_t release() { return std::exchange(crt, nullptr); }
};

// Upper case is missing because ServerIdentity::parse() lowers the name before it tests the
// labels.
bool dns_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Appends a complete anchor or nothing. The certificate stays the caller's to free.
bool X509Trust::add_anchor(std::vector<Anchor>& to, gnutls_x509_crt_t crt) {
  gnutls_datum_t der{}, subject{}, issuer{};
  if (gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der) < 0) return false;
  // Evaluation stops at the first failure, so issuer holds nothing to free here, and a subject
  // that was never filled is still null, which is fine to free.
  if (gnutls_x509_crt_get_raw_dn(crt, &subject) < 0 || gnutls_x509_crt_get_raw_issuer_dn(crt, &issuer) < 0) {
    gnutls_free(der.data);
    gnutls_free(subject.data);
    return false;
  }
  to.push_back(Anchor{take_datum(der), take_datum(subject), take_datum(issuer)});
  return true;
}

// Certificates that cannot be read are skipped, so the result may be shorter than the input or
// empty. only() makes an empty result an error; system_and() accepts it.
std::vector<X509Trust::Anchor> X509Trust::readable(std::span<const std::vector<std::uint8_t>> ders) {
  std::vector<Anchor> out;
  for (const auto& der : ders) {
    const Crt crt(der);
    if (crt.crt) add_anchor(out, crt.crt);
  }
  return out;
}

// The credentials allocated here get no anchors; they are what a client session holds during the
// handshake. The trust takes them over and frees them in its destructor.
diagnostics::Result<std::shared_ptr<const X509Trust>> X509Trust::make(std::vector<Anchor> anchors) {
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&cred); rc < 0) {
    return gnutls_error(rc, "gnutls_certificate_allocate_credentials");
  }
  anchors.shrink_to_fit();
  return std::shared_ptr<const X509Trust>(new X509Trust(cred, std::move(anchors)));
}

diagnostics::Result<std::shared_ptr<const X509Trust>> X509Trust::system_and(
    std::span<const std::vector<std::uint8_t>> extra) {
  // Every caller asking for the same extra roots shares one trust while any of them holds it:
  // reading the system store parses every certificate in it.
  static std::mutex mutex;
  // Weak pointers keep the cache from holding a trust alive: once its last user lets go, the entry
  // expires and the next call removes it.
  static std::vector<std::pair<std::vector<std::vector<std::uint8_t>>, std::weak_ptr<const X509Trust>>> made;
  // Held while the store is read, so a second caller waits and then finds the finished trust
  // instead of reading the store again.
  std::lock_guard lock(mutex);
  std::erase_if(made, [](const auto& m) { return m.second.expired(); });
  for (const auto& [roots, trust] : made) {
    // The comparison is by order as well as content: the same two roots the other way round make a
    // separate trust.
    if (!std::ranges::equal(roots, extra)) continue;
    // The last user may let go between the clean-up above and this lock; a new trust is then
    // built.
    if (auto shared = trust.lock()) return shared;
  }
  std::vector<Anchor> anchors;
  gnutls_x509_trust_list_t system = nullptr;
  if (int rc = gnutls_x509_trust_list_init(&system, 0); rc < 0) {
    return gnutls_error(rc, "gnutls_x509_trust_list_init");
  }
  // A machine without a readable system store still gets the extra roots.
  if (gnutls_x509_trust_list_add_system_trust(system, 0, 0) > 0) {
    gnutls_x509_trust_list_iter_t it = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    while (gnutls_x509_trust_list_iter_get_ca(system, &it, &crt) == 0) {
      add_anchor(anchors, crt);
      // The iterator hands out a copy of each certificate, which has to be freed apart from the
      // list.
      gnutls_x509_crt_deinit(crt);
    }
    gnutls_x509_trust_list_iter_deinit(it);
  }
  // The 1 frees the list's certificates too; the anchors are copies of their bytes and stay valid.
  gnutls_x509_trust_list_deinit(system, 1);
  // The parsed store was thousands of small blocks, some 3 MB, which the allocator would keep.
  malloc_trim(0);
  auto more = readable(extra);
  anchors.insert(anchors.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  auto trust = make(std::move(anchors));
  // A failure is not cached, so the next call tries again.
  if (!trust) return trust;
  made.emplace_back(std::vector<std::vector<std::uint8_t>>(extra.begin(), extra.end()), *trust);
  return trust;
}

// Leaves the system store out. One readable root is enough; the error comes only when none can be
// read.
diagnostics::Result<std::shared_ptr<const X509Trust>> X509Trust::only(
    std::span<const std::vector<std::uint8_t>> roots) {
  auto anchors = readable(roots);
  if (anchors.empty()) return diagnostics::Error(X509Errc::NoRootAnchors);
  return make(std::move(anchors));
}

diagnostics::Result<std::shared_ptr<const X509Trust>> X509Trust::none() {
  return make({});
}

// Builds credentials trusting the anchors whose subject is in `names`, and the issuers of those
// among the anchors. The caller owns the result and must free it with
// gnutls_certificate_free_credentials().
diagnostics::Result<gnutls_certificate_credentials_t> X509Trust::credentials_for(
    std::vector<std::vector<std::uint8_t>> names) const {
  std::vector<bool> picked(anchors_.size());
  // `names` grows by the issuers of what is picked; each anchor is picked once.
  for (std::size_t n = 0; n < names.size(); ++n) {
    for (std::size_t i = 0; i < anchors_.size(); ++i) {
      if (picked[i] || anchors_[i].subject != names[n]) continue;
      picked[i] = true;
      if (anchors_[i].issuer != anchors_[i].subject) names.push_back(anchors_[i].issuer);
    }
  }
  gnutls_x509_trust_list_t list = nullptr;
  if (int rc = gnutls_x509_trust_list_init(&list, 0); rc < 0) return gnutls_error(rc, "gnutls_x509_trust_list_init");
  std::vector<gnutls_x509_crt_t> cas;
  for (std::size_t i = 0; i < anchors_.size(); ++i) {
    if (!picked[i]) continue;
    Crt crt(anchors_[i].der);
    if (crt.crt) cas.push_back(crt.release());
  }
  // The list owns the certificates it took.
  const int added = cas.empty() ? 0 : gnutls_x509_trust_list_add_cas(list, cas.data(), static_cast<unsigned>(cas.size()), 0);
  // The list takes certificates in order and returns how many it took. With 2 of 3 taken, the loop
  // frees cas[2] and the list's deinit frees the other two.
  if (added < 0 || static_cast<std::size_t>(added) != cas.size()) {
    for (std::size_t i = added < 0 ? 0 : static_cast<std::size_t>(added); i < cas.size(); ++i) {
      gnutls_x509_crt_deinit(cas[i]);
    }
    gnutls_x509_trust_list_deinit(list, 1);
    return gnutls_error(added < 0 ? added : GNUTLS_E_MEMORY_ERROR, "gnutls_x509_trust_list_add_cas");
  }
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&cred); rc < 0) {
    // The list has no other owner until it is set on the credentials, so this path must free it.
    gnutls_x509_trust_list_deinit(list, 1);
    return gnutls_error(rc, "gnutls_certificate_allocate_credentials");
  }
  // The credentials own the list.
  gnutls_certificate_set_trust_list(cred, list, 0);
  return cred;
}

X509Trust::~X509Trust() {
  gnutls_certificate_free_credentials(cred_);
}

// Accepts an IP address, kept as written, or a DNS name, lowered and without its final dot.
// Anything else gives nullopt.
std::optional<ServerIdentity> ServerIdentity::parse(std::string_view host) {
  // One more than the 253 characters of a DNS name, to let a final dot through; the length is
  // tested again once the dot is gone.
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
  // Only one dot is dropped: "Example.org." becomes "example.org", while "a.." still ends in a dot
  // and is refused for its empty last label.
  if (name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return std::nullopt;
  std::size_t start = 0;
  // With <= a name ending in a dot still reaches its empty last label. For "a.b" the labels start
  // at 0 and 2, then start becomes 4, past the size of 3, and the loop ends.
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

// Nothing here makes GnuTLS check the server: the caller must run verify_x509_server() after the
// handshake. The trust must outlive the session, which keeps a pointer to its credentials.
diagnostics::Result<void> configure_x509_client(gnutls_session_t session, const X509Trust& trust,
                                                const ServerIdentity& server) {
  const char* err_pos = nullptr;
  if (int rc = gnutls_priority_set_direct(session, x509_client_priority_string(), &err_pos); rc < 0) {
    return gnutls_error(rc, "gnutls_priority_set_direct");
  }
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, trust.credentials()); rc < 0) {
    return gnutls_error(rc, "gnutls_credentials_set");
  }
  // The server name extension carries DNS names only, so for an IP address none is sent.
  if (!server.is_ip) {
    if (int rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server.name.data(), server.name.size()); rc < 0) {
      return gnutls_error(rc, "gnutls_server_name_set");
    }
  }
  return {};
}

// A value of 0 means the chain and the name were accepted, other values are GnuTLS's status bits
// for the refusal, and an error means the check could not run. Callers have to tell all three
// apart.
diagnostics::Result<unsigned> verify_x509_server(gnutls_session_t session, const X509Trust& trust,
                                                 const ServerIdentity& server) {
  // GnuTLS looks an anchor up by the subject or the issuer of a certificate of the chain.
  std::vector<Bytes> names;
  // A certificate that cannot be read adds no names, but the check still covers the chain as the
  // session holds it.
  for (const auto& der : peer_x509_chain(session)) {
    const Crt crt(der);
    gnutls_datum_t subject{}, issuer{};
    if (crt.crt && gnutls_x509_crt_get_raw_dn(crt.crt, &subject) >= 0) names.push_back(take_datum(subject));
    if (crt.crt && gnutls_x509_crt_get_raw_issuer_dn(crt.crt, &issuer) >= 0) names.push_back(take_datum(issuer));
  }
  auto check_with = [&session, &server, &names](const X509Trust& anchors) -> diagnostics::Result<unsigned> {
    // credentials_for() takes a copy of the names, so the issuers it appends do not reach the
    // retries below.
    auto check = anchors.credentials_for(names);
    if (!check) return std::move(check).error();
    // GnuTLS checks the peer against the session's credentials: for this check, they are the
    // ones holding the anchors. They hold no certificate of this side, so the swap changes
    // nothing else.
    void* held = nullptr;
    if (gnutls_credentials_get(session, GNUTLS_CRD_CERTIFICATE, &held) < 0) held = nullptr;
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, *check);
    unsigned status = 0;
    // GnuTLS matches an IP address's text against the certificate's IP address names.
    const int rc = gnutls_certificate_verify_peers3(session, server.name.c_str(), &status);
    // The former credentials go back before the temporary ones are freed, even when the check
    // failed, so the session is not left pointing at freed memory.
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, held);
    gnutls_certificate_free_credentials(*check);
    if (rc < 0) return gnutls_error(rc, "gnutls_certificate_verify_peers3");
    return status;
  };
  auto status = check_with(trust);
  if (!status || *status == 0) return status;
  // GnuTLS tries only one of several anchors of a name (another key, and no key identifiers to
  // tell them apart). Refused, the chain gets another check for each of the others, in a trust
  // where it stands alone of its name; the first refusal stands when none admits the chain.
  std::vector<Bytes> tried;
  for (const auto& name : names) {
    // In a chain the issuer of one certificate is usually the subject of the next, so names
    // repeat.
    if (std::find(tried.begin(), tried.end(), name) != tried.end()) continue;
    tried.push_back(name);
    std::vector<std::size_t> same;
    for (std::size_t i = 0; i < trust.anchors_.size(); ++i) {
      if (trust.anchors_[i].subject == name) same.push_back(i);
    }
    // With fewer than two anchors of this name, the first check already had the only candidate.
    if (same.size() < 2) continue;
    // With anchors A1, A2 and B, where A1 and A2 share a name, the checks use {A1, B} and then
    // {A2, B}.
    for (const std::size_t chosen : same) {
      std::vector<X509Trust::Anchor> alone;
      for (std::size_t i = 0; i < trust.anchors_.size(); ++i) {
        if (i == chosen || trust.anchors_[i].subject != name) alone.push_back(trust.anchors_[i]);
      }
      auto variant = X509Trust::make(std::move(alone));
      if (!variant) return std::move(variant).error();
      auto again = check_with(**variant);
      // A retry that fails with an error counts as a refusal, and the next anchor gets its turn.
      if (again && *again == 0) return again;
    }
  }
  return status;
}

// The spans point into the session's memory and must not outlive it. The result is empty when the
// peer used another certificate type or sent nothing.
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
  // GnuTLS parses both texts into the credentials, so the views need not outlive the call. It also
  // refuses a key that does not belong to the certificate.
  if (int rc = gnutls_certificate_set_x509_key_mem(cred, &chain, &key, GNUTLS_X509_FMT_PEM); rc < 0) {
    gnutls_certificate_free_credentials(cred);
    return gnutls_error(rc, "gnutls_certificate_set_x509_key_mem");
  }
  return std::shared_ptr<const X509ServerCredentials>(new X509ServerCredentials(cred));
}

X509ServerCredentials::~X509ServerCredentials() {
  gnutls_certificate_free_credentials(cred_);
}

// A null priority selects the string the client side uses. The credentials must outlive the
// session.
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
  // No certificate is asked of the client, unlike in configure_session(), which requires one.
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
  return {};
}

}  // namespace tls
