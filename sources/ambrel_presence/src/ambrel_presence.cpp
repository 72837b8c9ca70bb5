/*
 * Supplies the two stock values of the presence client: a live one that refuses to exist here, and
 * a test one that reports each call and gives a harmless answer.
 */
#include "ambrel_presence/ambrel_presence.hpp"

#include <stdexcept>

#include "dependencies/unimplemented.hpp"

namespace ambrel_presence {

AmbrelPresenceClient AmbrelPresenceClient::live_value() {
  // Throwing makes a missing registration show at first use instead of passing every host off as
  // offline.
  throw std::logic_error("the hosting side registers the live value of AmbrelPresenceClient");
}

AmbrelPresenceClient AmbrelPresenceClient::test_value() {
  constexpr const char* kClient = "AmbrelPresenceClient";
  return {
      .isOnline = dependencies::unimplemented(kClient, "isOnline", false),
      .thisHost = dependencies::unimplemented(kClient, "thisHost"),
      .paths = dependencies::unimplemented(kClient, "paths",
                                           [] {
                                             auto [producer, stream] = runtime::make_stream<std::optional<AmbrelPath>>(
                                                 runtime::StreamBuffering::unbounded());
                                             // Finished before it is handed out, so a reader gets
                                             // the end at once instead of waiting for a path that
                                             // never comes.
                                             producer.finish();
                                             return std::move(stream);
                                           }),
  };
}

}  // namespace ambrel_presence
