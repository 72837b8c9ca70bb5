// A relay's reply to the captive-portal check, from outside bytes: the first two bytes are the
// status, the rest the response header's value. Only the exact answer is genuine.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "captive_portal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned status = static_cast<unsigned>(data[0] << 8 | data[1]) % 1000;
  const std::string_view value(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string challenge = pellok::portal_challenge("relay.example");
  const bool genuine = pellok::is_genuine_portal_reply(status, value, challenge);
  if (genuine != (status == 204 && value == "response " + challenge)) __builtin_trap();
  if (pellok::is_genuine_portal_reply(status, std::nullopt, challenge)) __builtin_trap();
  return 0;
}
