// What the hosting service's log lines say of a failure after their colon ("Ambrel could not
// host: …", "… announcing its leaving failed: …"): an engine error in words, for the engine's
// own description is its debug text (AmbrelCoreBindings.AmbrelError.Publish(message: "…")),
// which names the type and the case rather than what happened; any other error's own text.
//
// Threads: any; pure.
#pragma once

#include <exception>
#include <string>

#include "ambrel_core_bindings/value_codec.hpp"

namespace ambrel_hosting {

/// The engine error in words: "KR_DISCOVERY_RELAY names no discovery relay it can use", "the
/// discovery relay did not answer within 10 seconds", "this computer's network endpoint could not be
/// opened (…)", …
std::string failure_words(const ambrel_core_bindings::AmbrelError& error);

/// The same for any failure: an engine error as above, another error's own text.
std::string failure_words(const std::exception_ptr& failure);

}  // namespace ambrel_hosting
