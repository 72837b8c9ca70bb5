/*
 * Fixes the text of each stream error and builds the client's two stock values. Calling live_value
 * throws at once, while test_value returns a client whose operations fail only when they are used.
 */
#include "ambrel_streams/ambrel_streams.hpp"

#include <stdexcept>

#include "dependencies/unimplemented.hpp"

namespace ambrel_streams {

// Returns string literals, so nothing is allocated and the pointer outlives the exception.
const char* AmbrelStreamError::what() const noexcept {
  switch (case_) {
    case Case::KeyNotReceived:
      return "AmbrelStreamError.keyNotReceived";
    case Case::SignedOut:
      return "AmbrelStreamError.signedOut";
    case Case::Unreachable:
      return "AmbrelStreamError.unreachable";
    case Case::MediaUnavailable:
      return "AmbrelStreamError.mediaUnavailable";
  }
  return "";
}

AmbrelStreamsClient AmbrelStreamsClient::live_value() {
  throw std::logic_error("the hosting side registers the live value of AmbrelStreamsClient");
}

AmbrelStreamsClient AmbrelStreamsClient::test_value() {
  return {
      .open = dependencies::unimplemented_failing("AmbrelStreamsClient", "open"),
      .openMedia = dependencies::unimplemented_failing("AmbrelStreamsClient", "openMedia"),
  };
}

}  // namespace ambrel_streams
