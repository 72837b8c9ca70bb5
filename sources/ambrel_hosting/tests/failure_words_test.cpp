// The engine's errors as the hosting service's log lines say them: in words, never the
// description's type and case names.
#include "ambrel_hosting/failure_words.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ambrel_hosting {
namespace {

using ambrel_core_bindings::AmbrelError;
using ambrel_core_bindings::ControlRefusal;
using Case = AmbrelError::Case;

// For Publish the message text picks the sentence, and a message without a sentence of its own is
// kept in brackets, as with PacketTooLarge. The case counts as well: `timed out` gives the
// discovery relay's sentence under Publish but the other computer's under Connect.
TEST(FailureWords, EachEngineErrorInWords) {
  const struct {
    AmbrelError error;
    // The whole sentence, compared word for word, so a change of wording has to be made here too.
    const char* said;
  } cases[] = {
      {AmbrelError::with_message(Case::Publish, "no discovery relay"),
       "KR_DISCOVERY_RELAY names no discovery relay it can use"},
      {AmbrelError::with_message(Case::Publish, "timed out"),
       "the discovery relay did not answer within 10 seconds"},
      {AmbrelError::with_message(Case::Publish, "Error resolving http request"),
       "the discovery relay refused the record"},
      {AmbrelError::with_message(Case::Publish, "Error sending http request"),
       "the discovery relay could not be reached"},
      {AmbrelError::with_message(Case::Publish, "no home relay yet"),
       "no relay has accepted this computer yet"},
      {AmbrelError::with_message(Case::Publish, "PacketTooLarge"),
       "publishing on the discovery relay failed (PacketTooLarge)"},
      {AmbrelError::with_message(Case::Bind, "no socket"),
       "this computer's network endpoint could not be opened (no socket)"},
      {AmbrelError::with_message(Case::Connect, "timed out"),
       "the other computer could not be reached (timed out)"},
      {AmbrelError::refused(ControlRefusal::RateLimited),
       "the host has had too many requests and asks to wait"},
      {AmbrelError::plain(Case::InvalidKey), "a key is not valid"},
      {AmbrelError::plain(Case::MediaUnavailable), "screen sharing is not available there"},
  };
  for (const auto& c : cases) {
    // The checks below sit on lines shared by all rows, so the trace adds the error's own text to
    // tell which row failed.
    SCOPED_TRACE(c.error.what());
    EXPECT_EQ(failure_words(c.error), c.said);
    // The exception_ptr overload has to recover the AmbrelError inside and give the same sentence
    // as the direct call.
    EXPECT_EQ(failure_words(std::make_exception_ptr(c.error)), c.said);
  }
  // Other errors keep their own text.
  EXPECT_EQ(failure_words(std::make_exception_ptr(std::runtime_error("the keychain is locked"))),
            "the keychain is locked");
}

}  // namespace
}  // namespace ambrel_hosting
