#pragma once
// A TLS 1.3 session's keying-material exporter kept apart from the session: the exporter master
// secret, taken as the handshake derives it, and the hash of the cipher suite. Exports answer
// as the session's own would after the session itself (and its buffers) is gone. The secret is
// wiped when the exporter is dropped or wiped, and never printed.

#include <gnutls/gnutls.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/secret.hpp"
#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"

namespace tls {

enum class ExporterErrc {
  NotReady = 1,  // the handshake has not given the secret yet
  BadRequest,    // a label, context or length the exporter cannot take
};
const diagnostics::ErrorDomain& error_domain(ExporterErrc) noexcept;

class Exporter {
 public:
  // The session's key-log hook. The caller finds its Exporter from the session and forwards
  // each record here; only the exporter master secret is kept (true when `label` was it).
  // Installing the hook replaces the library's own, which would write the secrets to the file
  // SSLKEYLOGFILE names.
  bool take(gnutls_session_t session, std::string_view label, const gnutls_datum_t& secret) noexcept;

  // True once the handshake gave the secret.
  [[nodiscard]] bool ready() const noexcept { return size_ != 0; }

  // TLS-Exporter(label, context, length). Fails with NotReady before the secret is known, with
  // BadRequest for a label longer than 249 bytes or a length of nothing or past what the hash
  // can expand to (255 of its outputs), and with a GnutlsErrc where the library's hash fails.
  [[nodiscard]] diagnostics::Result<std::vector<std::uint8_t>> derive(std::string_view label,
                                                                      std::span<const std::uint8_t> context,
                                                                      std::size_t length) const;

  void wipe() noexcept;

 private:
  crypto::SecretBytes<64> secret_;
  std::size_t size_ = 0;
  gnutls_digest_algorithm_t hash_ = GNUTLS_DIG_UNKNOWN;
};

}  // namespace tls
