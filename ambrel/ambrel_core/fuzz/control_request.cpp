// Control requests come from any peer: decoding must never crash, and a
// decoded request must encode back to a prefix-equal message.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "control_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ambrel_core;
  std::span<const std::uint8_t> in(data, size);
  auto request = control::decode_request(in);
  if (!request) return 0;
  const auto again = control::encode(*request);
  auto twice = control::decode_request(again);
  if (!twice || !(*twice == *request)) std::abort();
  return 0;
}
