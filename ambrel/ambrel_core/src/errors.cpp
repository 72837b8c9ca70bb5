/*
 * Gives the engine's error cases their names and texts, and compares and prints AmbrelError
 * values. The two domain tables are the source of the names that describe() prints. Both
 * comparison and description look only at the payload that belongs to the error's kind.
 */
#include "errors.hpp"

namespace ambrel_core {

// The argument's value is ignored; its type alone picks the overload. The table is built once, on
// the first call, and shared afterwards.
const diagnostics::ErrorDomain& error_domain(AmbrelErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "AmbrelError",
      {{AmbrelErrc::InvalidKey, "InvalidKey", "invalid key"},
       {AmbrelErrc::Bind, "Bind", "the endpoint could not be bound"},
       {AmbrelErrc::Connect, "Connect", "could not connect to the host"},
       {AmbrelErrc::Stream, "Stream", "the exchange with the host failed"},
       {AmbrelErrc::Socket, "Socket", "a local socket failed"},
       {AmbrelErrc::Refused, "Refused", "the host refused the request"},
       {AmbrelErrc::Publish, "Publish", "a discovery record could not be published"},
       {AmbrelErrc::MediaUnavailable, "MediaUnavailable", "media unavailable"}}};
  return domain;
}

const diagnostics::ErrorDomain& error_domain(ControlRefusal) noexcept {
  static const diagnostics::ErrorDomain domain{
      "ControlRefusal",
      {{ControlRefusal::NotFound, "NotFound", "the host holds no such invite"},
       {ControlRefusal::NotOwner, "NotOwner", "not one of the host's owner groups"},
       {ControlRefusal::OwnGroup, "OwnGroup", "the group is one of the host's owner groups"},
       {ControlRefusal::RateLimited, "RateLimited", "too many requests"},
       {ControlRefusal::Invalid, "Invalid", "the request is not valid"}}};
  return domain;
}

// Fields that the kind does not use are left out: two Refused errors with the same refusal are
// equal whatever their messages hold, while Connect("a") and Connect("b") differ.
bool AmbrelError::operator==(const AmbrelError& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case AmbrelErrc::InvalidKey:
    case AmbrelErrc::MediaUnavailable:
      return true;
    case AmbrelErrc::Refused:
      return refusal == o.refusal;
    default:
      return message == o.message;
  }
}

std::string AmbrelError::describe() const {
  const std::string name(error_domain(kind).case_name(static_cast<int>(kind)));
  switch (kind) {
    case AmbrelErrc::InvalidKey:
    case AmbrelErrc::MediaUnavailable:
      return name;
    case AmbrelErrc::Refused: {
      const auto refusal_name = error_domain(refusal).case_name(static_cast<int>(refusal));
      // A refusal without a name in its domain is printed as Refused(?).
      return name + "(" + std::string(refusal_name.empty() ? "?" : refusal_name) + ")";
    }
    default:
      return name + "(\"" + message + "\")";
  }
}

}  // namespace ambrel_core
