/*
 * Sums up the first certificate of a PEM chain for a log line: its names, its expiry and, when
 * that is near or past, a warning. summarize_certificate_file loads the file and hands its bytes
 * to summarize_certificate, which fills a CertificateSummary; text and warning then work from that
 * value without gnutls. A file that cannot be opened and a chain that cannot be parsed both come
 * back as nullopt.
 */
#include "servers/certificate_summary.hpp"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>

namespace servers {

namespace {

// Lets a unique_ptr own the gnutls handle. It is not called for a null pointer.
struct CertificateDeleter {
  void operator()(gnutls_x509_crt_t c) const noexcept { gnutls_x509_crt_deinit(c); }
};
using Certificate = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CertificateDeleter>;

// The IP address of a subject alternative name, as text.
std::optional<std::string> address_text(const char* bytes, std::size_t size) {
  char text[INET6_ADDRSTRLEN] = {};
  if (size == 4 && ::inet_ntop(AF_INET, bytes, text, sizeof text) != nullptr) return std::string(text);
  if (size == 16 && ::inet_ntop(AF_INET6, bytes, text, sizeof text) != nullptr) return std::string(text);
  return std::nullopt;
}

}  // namespace

std::string CertificateSummary::text() const {
  std::string out = "for ";
  // The index decides on the comma, since out already holds "for " before the first name.
  for (std::size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "" : ", ") + names[i];
  if (names.empty()) out += "no name";
  const std::time_t t = std::chrono::system_clock::to_time_t(expires);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M UTC", &tm);
  return out + ", expires " + stamp;
}

std::optional<CertificateSummary> summarize_certificate(std::string_view chain_pem) {
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) < 0) return std::nullopt;
  // Ownership passes here, after the init succeeded, so each later return frees the handle.
  Certificate crt(raw);
  const gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(chain_pem.data())),
                           static_cast<unsigned>(chain_pem.size())};
  if (gnutls_x509_crt_import(crt.get(), &pem, GNUTLS_X509_FMT_PEM) < 0) return std::nullopt;
  CertificateSummary out;
  const auto expiry = gnutls_x509_crt_get_expiration_time(crt.get());
  if (expiry == static_cast<time_t>(-1)) return std::nullopt;
  out.expires = std::chrono::system_clock::from_time_t(expiry);
  // Looks at 64 entries at most. An error other than the end of the list matches neither branch
  // below, so that entry is skipped and the cap still ends the loop.
  for (unsigned seq = 0; seq < 64; ++seq) {
    char name[512];
    // Holds the capacity going in and the name's length coming out, so it must be set anew for
    // each entry.
    std::size_t size = sizeof name;
    const int type = gnutls_x509_crt_get_subject_alt_name(crt.get(), seq, name, &size, nullptr);
    if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (type == GNUTLS_SAN_DNSNAME) {
      out.names.emplace_back(name, size);
    } else if (type == GNUTLS_SAN_IPADDRESS) {
      if (auto text = address_text(name, size)) out.names.push_back(std::move(*text));
    }
  }
  // The common name is a fallback for a certificate that gave no usable DNS or IP name.
  if (out.names.empty()) {
    char cn[256];
    std::size_t size = sizeof cn;
    if (gnutls_x509_crt_get_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, 0, cn, &size) == 0) {
      out.names.emplace_back(cn, size);
    }
  }
  return out;
}

std::optional<CertificateSummary> summarize_certificate_file(const std::string& chain_path) {
  std::ifstream in(chain_path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return summarize_certificate(pem);
}

// Expiry is tested first because a past date also lies under the two-week line. With exactly 14
// days left there is no warning yet; one second less gives one.
std::optional<std::string> CertificateSummary::warning(std::chrono::system_clock::time_point now) const {
  if (expired(now)) return "it has expired, and computers refuse this server until it is renewed";
  if (expires - now < std::chrono::hours(24 * 14)) return "it expires within two weeks";
  return std::nullopt;
}

}  // namespace servers
