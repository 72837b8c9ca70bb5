/*
 * Reads a PEM chain into the names and expiry of its first certificate, and words them as one line
 * of text. certificate_facts holds the gnutls handle in a Certificate, so an early return still
 * frees it, and turns IP names into text through address_text. describe works on the collected
 * facts alone and gets the current time from its caller.
 */
#include "servers/certificate_facts.hpp"

#include <gnutls/x509.h>

#include <arpa/inet.h>

#include <array>
#include <ctime>
#include <memory>

namespace servers {

namespace {

// Pairs the handle's init with its deinit, which runs only if the init succeeded. Copying is
// deleted because two copies would deinit one handle twice.
struct Certificate {
  Certificate() { ok = gnutls_x509_crt_init(&crt) == GNUTLS_E_SUCCESS; }
  ~Certificate() {
    if (ok) gnutls_x509_crt_deinit(crt);
  }
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  gnutls_x509_crt_t crt = nullptr;
  bool ok = false;
};

std::optional<std::string> address_text(const char* data, std::size_t size) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  const int family = size == 4 ? AF_INET : size == 16 ? AF_INET6 : 0;
  if (family == 0 || ::inet_ntop(family, data, text.data(), text.size()) == nullptr) return std::nullopt;
  return std::string(text.data());
}

}  // namespace

std::optional<CertificateFacts> certificate_facts(const std::string& chain_pem) {
  Certificate cert;
  if (!cert.ok) return std::nullopt;
  gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(chain_pem.data())),
                     static_cast<unsigned>(chain_pem.size())};
  // Only the first certificate of the chain: the server's own.
  if (gnutls_x509_crt_import(cert.crt, &pem, GNUTLS_X509_FMT_PEM) != GNUTLS_E_SUCCESS) return std::nullopt;
  CertificateFacts facts;
  const time_t expiry = gnutls_x509_crt_get_expiration_time(cert.crt);
  if (expiry == static_cast<time_t>(-1)) return std::nullopt;
  facts.not_after = std::chrono::system_clock::from_time_t(expiry);
  for (unsigned i = 0;; ++i) {
    std::array<char, 1024> name{};
    // gnutls overwrites size with the name's length, so each turn starts again from the full
    // capacity.
    std::size_t size = name.size();
    const int type = gnutls_x509_crt_get_subject_alt_name(cert.crt, i, name.data(), &size, nullptr);
    if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (type == GNUTLS_SAN_DNSNAME) facts.names.emplace_back(name.data(), size);
    if (type == GNUTLS_SAN_IPADDRESS) {
      if (auto text = address_text(name.data(), size)) facts.names.push_back(*text);
    }
    // A name too long for the buffer is passed over and the next one tried; another error ends the
    // search and keeps the names found so far.
    if (type < 0 && type != GNUTLS_E_SHORT_MEMORY_BUFFER) break;
  }
  if (facts.names.empty()) {
    std::array<char, 1024> cn{};
    std::size_t size = cn.size();
    if (gnutls_x509_crt_get_dn_by_oid(cert.crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, cn.data(), &size) ==
        GNUTLS_E_SUCCESS) {
      facts.names.emplace_back(cn.data(), size);
    }
  }
  return facts;
}

std::string describe(const CertificateFacts& facts, std::chrono::system_clock::time_point now) {
  std::string out;
  for (const auto& name : facts.names) out += (out.empty() ? "" : ", ") + name;
  if (out.empty()) out = "no names";
  const time_t expiry = std::chrono::system_clock::to_time_t(facts.not_after);
  std::tm tm{};
  gmtime_r(&expiry, &tm);
  std::array<char, 32> when{};
  std::strftime(when.data(), when.size(), "%Y-%m-%d %H:%M UTC", &tm);
  out += ", valid until ";
  out += when.data();
  // Both steps round toward zero: 47 hours left reads "in 1 day", and 5 hours past expiry reads
  // "expired 0 days ago".
  const auto days = std::chrono::duration_cast<std::chrono::hours>(facts.not_after - now).count() / 24;
  if (facts.not_after <= now) {
    out += " (expired " + std::to_string(-days) + (days == -1 ? " day ago)" : " days ago)");
  } else {
    out += " (in " + std::to_string(days) + (days == 1 ? " day)" : " days)");
  }
  return out;
}

}  // namespace servers
