/*
 * Turns GnuTLS return codes into diagnostics errors that name the failed call, and TLS alert
 * numbers into text.
 */
#include "tls/gnutls_error.hpp"

#include <gnutls/gnutls.h>

namespace tls {

const diagnostics::ErrorDomain& error_domain(GnutlsErrc) noexcept {
  static const diagnostics::ErrorDomain domain{"GnutlsError",
                                               {{GnutlsErrc::Failure, "Failure", "TLS library failure"}}};
  return domain;
}

diagnostics::Error gnutls_error(int code, std::string_view call) {
  return diagnostics::Error(GnutlsErrc::Failure)
      .with_field("call", std::string(call))
      .with_detail(std::string(call) + ": " + gnutls_strerror(code));
}

std::string alert_name(int alert) {
  // GnuTLS has no name for some numbers and returns null; the number itself is then shown, as in
  // "alert 200".
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  return name ? name : "alert " + std::to_string(alert);
}

}  // namespace tls
