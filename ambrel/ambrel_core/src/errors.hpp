// The engine's declared error and the result type of its operations.
//
// AmbrelError is what every throwing engine operation reports; the engine
// boundary lowers it as its case index (AmbrelErrc) followed by the case's
// payload. Operations return ambrel_core::Result<T>, the kit's result with
// AmbrelError as its error; Result<> (void) reports success or an error.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"
#include "records.hpp"

namespace ambrel_core {

/// The cases of AmbrelError. The values are the case indices at the engine
/// boundary, counted from 1 in declaration order.
enum class AmbrelErrc : std::int32_t {
  InvalidKey = 1,        ///< a key argument of the wrong length, or not a valid public key
  Bind = 2,              ///< the endpoint could not be bound; carries the builder's message
  Connect = 3,           ///< connecting to a host failed; carries the connect error's text
  Stream = 4,            ///< a control or session exchange failed after connecting; carries its text
  Socket = 5,            ///< a local socket pair or socket option failed; carries the OS error's text
  Refused = 6,           ///< the host refused the request; carries the ControlRefusal
  Publish = 7,           ///< a discovery record could not be published; carries the reason
  MediaUnavailable = 8,  ///< no media session could be set up
};
const diagnostics::ErrorDomain& error_domain(AmbrelErrc) noexcept;
/// The refusals of the control protocol, as a domain of their own.
const diagnostics::ErrorDomain& error_domain(ControlRefusal) noexcept;

/// The error every throwing engine operation reports.
struct AmbrelError {
  AmbrelErrc kind = AmbrelErrc::InvalidKey;
  std::string message;                               // Bind, Connect, Stream, Socket, Publish
  ControlRefusal refusal = ControlRefusal::Invalid;  // Refused

  static AmbrelError invalid_key() { return {AmbrelErrc::InvalidKey, {}, ControlRefusal::Invalid}; }
  static AmbrelError bind(std::string m) { return {AmbrelErrc::Bind, std::move(m), ControlRefusal::Invalid}; }
  static AmbrelError connect(std::string m) {
    return {AmbrelErrc::Connect, std::move(m), ControlRefusal::Invalid};
  }
  static AmbrelError stream(std::string m) {
    return {AmbrelErrc::Stream, std::move(m), ControlRefusal::Invalid};
  }
  static AmbrelError socket(std::string m) {
    return {AmbrelErrc::Socket, std::move(m), ControlRefusal::Invalid};
  }
  static AmbrelError refused(ControlRefusal r) { return {AmbrelErrc::Refused, {}, r}; }
  static AmbrelError publish(std::string m) {
    return {AmbrelErrc::Publish, std::move(m), ControlRefusal::Invalid};
  }
  static AmbrelError media_unavailable() {
    return {AmbrelErrc::MediaUnavailable, {}, ControlRefusal::Invalid};
  }

  bool operator==(const AmbrelError& o) const;
  /// A short description for logs and test failures, e.g. `Stream("message too long")`
  /// or `Refused(RateLimited)`.
  std::string describe() const;
};

/// A value, or the AmbrelError of a failed operation. Result<> is success or an error.
template <class T = void>
using Result = diagnostics::Result<T, AmbrelError>;

}  // namespace ambrel_core
