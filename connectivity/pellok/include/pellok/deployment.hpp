// What the environment tells this build about its deployment, beside the discovery relays
// (DiscoveryRelays in beacon_builders.hpp): the relay servers and extra certificate
// authorities. A deployment that runs its own servers, and every test that runs the relay and
// discovery fixtures, sets these; without them a program uses its built-in relays and the
// system's trust store alone.
//
//   KR_RELAYS       relay URLs separated by spaces or commas; they replace the built-in set
//   KR_EXTRA_ROOTS  a PEM file of certificate authorities trusted beside the system's, towards
//                   relay servers and discovery relays
//
// Threads: any; the environment is read at each call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pellok_base/relay_url.hpp"

namespace pellok {

// The relays KR_RELAYS names, in order, those that do not parse left out; nullopt when it is
// unset or names no relay.
[[nodiscard]] std::optional<std::vector<pellok_base::RelayUrl>> relays_from_environment();
// The same rule over a given value.
[[nodiscard]] std::optional<std::vector<pellok_base::RelayUrl>> relays_from(std::string_view value);

// The certificates (DER) of the PEM file KR_EXTRA_ROOTS names; empty when it is unset or cannot
// be read.
[[nodiscard]] std::vector<std::vector<std::uint8_t>> extra_roots_from_environment();
// The certificates (DER) of PEM text, blocks that do not decode left out.
[[nodiscard]] std::vector<std::vector<std::uint8_t>> certificates_of_pem(std::string_view pem);

}  // namespace pellok
