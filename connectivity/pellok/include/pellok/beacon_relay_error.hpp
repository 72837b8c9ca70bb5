// The failure of one exchange with a discovery relay (publishing or fetching a signed packet).
#pragma once

#include <cstdint>
#include <string>

#include "diagnostics/error.hpp"

namespace pellok {

// A BeaconRelayError is a diagnostics::Error of this domain. Where a case wraps another error it
// is the cause; InvalidRelayUrl carries the field "url", HttpRequest the field "status".
enum class BeaconRelayErrc {
  PublicKey = 1,    // "Invalid public key": the key error
  Verify,           // "Packet failed to verify": the signed-packet error
  InvalidRelayUrl,  // "Invalid relay URL": the relay URL cannot take a path segment
  HttpSend,         // "Error sending http request": no response head (the HTTP client's error)
  HttpRequest,      // "Error resolving http request": a status outside 200..299
  HttpPayload,      // "Http payload error": the body could not be read
  Encoding,         // "EncodingError": the signed packet could not be built
};
const diagnostics::ErrorDomain& error_domain(BeaconRelayErrc) noexcept;

[[nodiscard]] diagnostics::Error invalid_relay_url(const std::string& url);
[[nodiscard]] diagnostics::Error http_request_error(unsigned status);
// The HTTP status of an HttpRequest error; 0 for any other error.
[[nodiscard]] unsigned http_status_of(const diagnostics::Error& e);

}  // namespace pellok
