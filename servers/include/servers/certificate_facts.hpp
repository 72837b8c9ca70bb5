#pragma once
// What a server says of its certificate as it starts: the names it is valid for and until when.
// Read from the first certificate of a PEM chain; nothing of its key.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace servers {

struct CertificateFacts {
  std::vector<std::string> names;  // DNS names and IP addresses it names, else its common name
  std::chrono::system_clock::time_point not_after;
};

// The facts of the first certificate in `chain_pem`; none when it holds no certificate that reads.
[[nodiscard]] std::optional<CertificateFacts> certificate_facts(const std::string& chain_pem);

// "relay.example.net, 192.0.2.7, valid until 2026-01-31 12:00 UTC (in 300 days)" at `now`, or
// "... (expired 3 days ago)".
[[nodiscard]] std::string describe(const CertificateFacts& facts, std::chrono::system_clock::time_point now);

}  // namespace servers
