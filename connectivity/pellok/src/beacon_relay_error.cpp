/*
 * Gives each BeaconRelayErrc code a name and a message, and carries an HTTP status inside an error
 * as a text field, written by http_request_error and read back by http_status_of.
 */
#include "pellok/beacon_relay_error.hpp"

namespace pellok {

const diagnostics::ErrorDomain& error_domain(BeaconRelayErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "BeaconRelayError",
      {{BeaconRelayErrc::PublicKey, "PublicKey", "Invalid public key"},
       {BeaconRelayErrc::Verify, "Verify", "Packet failed to verify"},
       {BeaconRelayErrc::InvalidRelayUrl, "InvalidRelayUrl", "Invalid relay URL"},
       {BeaconRelayErrc::HttpSend, "HttpSend", "Error sending http request"},
       {BeaconRelayErrc::HttpRequest, "HttpRequest", "Error resolving http request"},
       {BeaconRelayErrc::HttpPayload, "HttpPayload", "Http payload error"},
       {BeaconRelayErrc::Encoding, "Encoding", "EncodingError"}}};
  return domain;
}

diagnostics::Error invalid_relay_url(const std::string& url) {
  return diagnostics::Error(BeaconRelayErrc::InvalidRelayUrl).with_field("url", url);
}

diagnostics::Error http_request_error(unsigned status) {
  return diagnostics::Error(BeaconRelayErrc::HttpRequest).with_field("status", std::to_string(status));
}

unsigned http_status_of(const diagnostics::Error& e) {
  // Zero stands for "no status": another code, or an HttpRequest error without the field. A 503
  // travels as the text "503"; the field must hold a number, since std::stoul throws on text it
  // cannot parse.
  if (!e.is(BeaconRelayErrc::HttpRequest)) return 0;
  for (const auto& [name, value] : e.fields())
    if (name == "status") return static_cast<unsigned>(std::stoul(value));
  return 0;
}

}  // namespace pellok
