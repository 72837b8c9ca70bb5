// Control answers come from a host the requester dialled: decoding must
// never crash, and a decoded answer must survive a round trip.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "control_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ambrel_core;
  auto answer = control::decode_answer(std::span<const std::uint8_t>(data, size));
  if (!answer) return 0;
  auto twice = control::decode_answer(control::encode(*answer));
  if (!twice || !(*twice == *answer)) std::abort();
  return 0;
}
