// Outside bytes as the answer to a fixed query (as they come over UDP, TCP or HTTPS): reading
// never fails or reads out of bounds, whatever the question asked.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pellok_dns/exchange.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto wire = std::span(data, size);
  for (const std::uint16_t type : {std::uint16_t{1}, std::uint16_t{28}, std::uint16_t{16}}) {
    const auto outcome = pellok_dns::read_answer(wire, "relay.example", type, 0x1234);
    if (outcome.kind != pellok_dns::ExchangeOutcome::Kind::Answer && !outcome.rdata.empty()) __builtin_trap();
  }
  return 0;
}
