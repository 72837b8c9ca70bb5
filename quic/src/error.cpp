/*
 * Builds the library's errors and reads them back. One table gives each error kind its name and
 * text; make_error composes a message from it and also attaches the code and reason as text
 * fields. code_of and reason_of later search those fields by name, so the field names must match
 * on both sides.
 */
#include "quic/error.hpp"

#include <charconv>

namespace quic {

namespace {

// Closes and stream resets show the code (and reason) they carried.
bool shows_code(Errc errc) {
  return errc == Errc::ApplicationClosed || errc == Errc::TransportError || errc == Errc::StreamReset ||
         errc == Errc::StreamStopped;
}

}  // namespace

// The argument's value is ignored: it only selects this overload by type, and every Errc gets the
// same domain.
const diagnostics::ErrorDomain& error_domain(Errc) noexcept {
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const diagnostics::ErrorDomain domain{
      "QuicError",
      {{Errc::InvalidArgument, "InvalidArgument", "invalid argument"},
       {Errc::EndpointClosed, "EndpointClosed", "the endpoint is closed"},
       {Errc::Socket, "Socket", "socket error"},
       {Errc::Tls, "Tls", "TLS handshake failed"},
       {Errc::PeerRejected, "PeerRejected", "the peer's identity was rejected"},
       {Errc::AlpnMismatch, "AlpnMismatch", "no application protocol in common"},
       {Errc::Refused, "Refused", "the connection was refused"},
       {Errc::VersionMismatch, "VersionMismatch", "no QUIC version in common"},
       {Errc::TransportError, "TransportError", "the connection was closed with a transport error"},
       {Errc::ApplicationClosed, "ApplicationClosed", "the connection was closed by the peer"},
       {Errc::LocallyClosed, "LocallyClosed", "the connection was closed locally"},
       {Errc::TimedOut, "TimedOut", "the connection timed out"},
       {Errc::Reset, "Reset", "the connection was reset by the peer"},
       {Errc::StreamReset, "StreamReset", "the stream was reset by the peer"},
       {Errc::StreamStopped, "StreamStopped", "the peer stopped the stream"},
       {Errc::StreamClosed, "StreamClosed", "the stream is closed"},
       {Errc::FinishedEarly, "FinishedEarly", "the stream ended early"},
       {Errc::DatagramTooLarge, "DatagramTooLarge", "the datagram is too large"},
       {Errc::DatagramsUnsupported, "DatagramsUnsupported", "the peer does not accept datagrams"},
       {Errc::Internal, "Internal", "internal error"}}};
  return domain;
}

diagnostics::Error make_error(Errc errc, std::string_view detail, std::uint64_t code,
                              std::string_view reason) {
  std::string text = error_domain(errc).message(static_cast<int>(errc));
  // With code 7 and reason "bye", a StreamReset gains ` (code 7, reason "bye")`; a Socket error
  // gains nothing here.
  if (shows_code(errc)) {
    text += " (code " + std::to_string(code);
    if (!reason.empty()) text += ", reason \"" + std::string(reason) + "\"";
    text += ")";
  }
  if (!detail.empty()) text += ": " + std::string(detail);
  diagnostics::Error e(errc, std::move(text));
  // Zero is a real code for the kinds that show one, so it is recorded there; for other kinds it
  // means no code.
  if (code != 0 || shows_code(errc)) e.with_field("code", std::to_string(code));
  // Kept for any kind, even when the message leaves the reason out.
  if (!reason.empty()) e.with_field("reason", std::string(reason));
  return e;
}

std::uint64_t code_of(const diagnostics::Error& error) {
  for (const auto& [name, value] : error.fields()) {
    if (name != "code") continue;
    std::uint64_t code = 0;
    // On malformed or overflowing text from_chars leaves the variable untouched, so the result is
    // 0, the same as for an absent field.
    std::from_chars(value.data(), value.data() + value.size(), code);
    return code;
  }
  return 0;
}

std::string reason_of(const diagnostics::Error& error) {
  for (const auto& [name, value] : error.fields()) {
    if (name == "reason") return value;
  }
  return {};
}

}  // namespace quic
