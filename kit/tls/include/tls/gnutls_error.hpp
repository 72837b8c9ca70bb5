#pragma once
// GnuTLS failures as errors of the shared convention, and the names of TLS alerts.

#include <string>
#include <string_view>

#include "diagnostics/error.hpp"

namespace tls {

// A GnuTLS call failed; the error carries the call as a field and GnuTLS's text as its detail.
enum class GnutlsErrc { Failure = 1 };
const diagnostics::ErrorDomain& error_domain(GnutlsErrc) noexcept;

[[nodiscard]] diagnostics::Error gnutls_error(int code, std::string_view call);

// GnuTLS's name of a TLS alert ("alert N" for one it does not know).
[[nodiscard]] std::string alert_name(int alert);

}  // namespace tls
