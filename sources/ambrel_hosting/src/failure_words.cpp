/*
 * Turns a failure into a phrase fit to show a person. A failure held as an exception pointer is
 * rethrown to learn its type; an AmbrelError is then worded by its kind, with publishing texts and
 * host refusals handed to their own helpers. Nothing is stored between calls, and each kind ends
 * in some text.
 */
#include "ambrel_hosting/failure_words.hpp"

namespace ambrel_hosting {
namespace {

using ambrel_core_bindings::AmbrelError;
using ambrel_core_bindings::ControlRefusal;

// The engine's publishing texts, as its discovery client and its own limits fix them.
std::string publish_words(const std::string& message) {
  // These comparisons are exact, so a text that differs by one character falls to the last line,
  // which quotes it in parentheses.
  if (message == "no discovery relay") return "KR_DISCOVERY_RELAY names no discovery relay it can use";
  if (message == "timed out") return "the discovery relay did not answer within 10 seconds";
  if (message == "no home relay yet") return "no relay has accepted this computer yet";
  if (message == "Error resolving http request") return "the discovery relay refused the record";
  if (message == "Error sending http request") return "the discovery relay could not be reached";
  return "publishing on the discovery relay failed (" + message + ")";
}

std::string refusal_words(ControlRefusal refusal) {
  switch (refusal) {
    case ControlRefusal::NotFound:
      return "the host knows no such invite or guest";
    case ControlRefusal::NotOwner:
      return "the host does not take this request from this computer, which is not its owner";
    case ControlRefusal::OwnGroup:
      return "the host is one of this owner's own computers";
    case ControlRefusal::RateLimited:
      return "the host has had too many requests and asks to wait";
    case ControlRefusal::Invalid:
      break;
  }
  // Reached through Invalid, and by a value outside the listed ones.
  return "the host found the request not valid";
}

}  // namespace

std::string failure_words(const AmbrelError& error) {
  const auto& m = error.message();
  switch (error.kind()) {
    case AmbrelError::Case::Publish:
      return publish_words(m);
    case AmbrelError::Case::Bind:
      return "this computer's network endpoint could not be opened (" + m + ")";
    case AmbrelError::Case::Connect:
      return "the other computer could not be reached (" + m + ")";
    case AmbrelError::Case::Stream:
      return "the connection to the other computer broke (" + m + ")";
    case AmbrelError::Case::Socket:
      return "the network socket failed (" + m + ")";
    case AmbrelError::Case::Refused:
      return refusal_words(error.refusal());
    case AmbrelError::Case::InvalidKey:
      return "a key is not valid";
    case AmbrelError::Case::MediaUnavailable:
      break;
  }
  return "screen sharing is not available there";
}

std::string failure_words(const std::exception_ptr& failure) {
  try {
    // `failure` must hold an exception: rethrowing a null pointer is undefined behaviour.
    std::rethrow_exception(failure);
  } catch (const AmbrelError& e) {
    // Handlers are tried in order, so this one stays ahead of the std::exception one, which would
    // give the bare what() for an AmbrelError derived from it.
    return failure_words(e);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown failure";
  }
}

}  // namespace ambrel_hosting
