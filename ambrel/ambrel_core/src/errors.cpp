#include "ambrel_core/errors.hpp"

namespace ambrel_core {

bool AmbrelError::operator==(const AmbrelError& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::InvalidKey:
    case Kind::MediaUnavailable:
      return true;
    case Kind::Refused:
      return refusal == o.refusal;
    default:
      return message == o.message;
  }
}

std::string AmbrelError::describe() const {
  static constexpr const char* kRefusals[] = {"notFound", "notOwner", "ownGroup", "rateLimited", "invalid"};
  switch (kind) {
    case Kind::InvalidKey:
      return "InvalidKey";
    case Kind::MediaUnavailable:
      return "MediaUnavailable";
    case Kind::Refused: {
      const auto i = static_cast<int>(refusal) - 1;
      return std::string("Refused(") + (i >= 0 && i < 5 ? kRefusals[i] : "?") + ")";
    }
    case Kind::Bind:
      return "Bind(\"" + message + "\")";
    case Kind::Connect:
      return "Connect(\"" + message + "\")";
    case Kind::Stream:
      return "Stream(\"" + message + "\")";
    case Kind::Socket:
      return "Socket(\"" + message + "\")";
    case Kind::Publish:
      return "Publish(\"" + message + "\")";
  }
  return "?";
}

}  // namespace ambrel_core
