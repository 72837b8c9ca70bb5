// Decodes outside bytes as a DNS message; whatever decodes must encode and
// decode back to the same message.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pellok_dns/dns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = pellok_dns::decode(std::span(data, size));
  if (!message) return 0;
  for (const auto& r : message->answers) (void)r.txt_strings();
  const auto wire = pellok_dns::encode(*message);
  if (!wire) __builtin_trap();
  const auto again = pellok_dns::decode(*wire);
  if (!again || !(*again == *message)) __builtin_trap();
  return 0;
}
