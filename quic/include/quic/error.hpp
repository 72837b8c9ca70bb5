#pragma once
// Errors of the QUIC transport: one error domain (quic::Errc) of the shared convention
// (diagnostics::Error, diagnostics::Result). Closes and stream resets carry the code and reason
// the peer (or this side) gave, as the error's fields "code" and "reason".

#include <cstdint>
#include <string>
#include <string_view>

#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"

namespace quic {

enum class Errc {
  InvalidArgument = 1,   // the call's arguments cannot work
  EndpointClosed,        // the endpoint was closed or is going away
  Socket,                // the datagram socket cannot serve the endpoint
  Tls,                   // the TLS handshake failed (the detail names the alert)
  PeerRejected,          // this side's verifier refused the peer's key
  AlpnMismatch,          // no application protocol both sides offer
  Refused,               // the server refused the connection
  VersionMismatch,       // no QUIC version both sides speak
  TransportError,        // closed with a transport error code (code)
  ApplicationClosed,     // the peer closed with an application code (code, reason)
  LocallyClosed,         // this side closed (code, reason)
  TimedOut,              // the idle or handshake timeout passed
  Reset,                 // the peer's stateless reset arrived
  StreamReset,           // the peer reset the stream (code)
  StreamStopped,         // the peer stopped the stream (code)
  StreamClosed,          // the stream is finished, reset or stopped on this side
  FinishedEarly,         // the stream ended before the bytes asked for
  DatagramTooLarge,      // above max_datagram_size()
  DatagramsUnsupported,  // the peer takes no datagrams
  Internal,              // the transport library failed
};
const diagnostics::ErrorDomain& error_domain(Errc) noexcept;

// An error of the domain. Its text is the case's text, then for closes and stream resets
// " (code N, reason "r")", then ": detail" when a detail is given.
[[nodiscard]] diagnostics::Error make_error(Errc errc, std::string_view detail = {}, std::uint64_t code = 0,
                                            std::string_view reason = {});

// The code and the reason a close or a stream reset carried; 0 and "" for other errors.
[[nodiscard]] std::uint64_t code_of(const diagnostics::Error& error);
[[nodiscard]] std::string reason_of(const diagnostics::Error& error);

}  // namespace quic
