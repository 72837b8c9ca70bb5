#pragma once
// What a server says of its certificate when it starts: the names it is certified for (DNS names
// and IP addresses, else its common name) and when it expires, read from the first certificate
// of a PEM chain. Nothing of the key is read.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace servers {

struct CertificateSummary {
  std::vector<std::string> names;
  std::chrono::system_clock::time_point expires;

  // "for localhost, 127.0.0.1, expires 2027-03-01 12:00 UTC"
  [[nodiscard]] std::string text() const;
  [[nodiscard]] bool expired(std::chrono::system_clock::time_point now) const { return expires <= now; }
  // What to warn of at `now`: that it has expired, or that it expires within two weeks; none
  // while it holds longer.
  [[nodiscard]] std::optional<std::string> warning(std::chrono::system_clock::time_point now) const;
};

// Of the first certificate in `chain_pem`; none when it holds no certificate that reads.
[[nodiscard]] std::optional<CertificateSummary> summarize_certificate(std::string_view chain_pem);
// The same for the chain in the file at `chain_path`; none when it cannot be read either.
[[nodiscard]] std::optional<CertificateSummary> summarize_certificate_file(const std::string& chain_path);

}  // namespace servers
