// Outside text parsed as a host address; whatever parses prints back to text
// that parses to the same address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ambrel_address/ambrel_address.hpp"
#include "ambrel_address/zbase32.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto a = ambrel_address::AmbrelAddress::fromHost(text)) {
    const auto again = ambrel_address::AmbrelAddress::fromHost(a->description());
    if (!again || !(*again == *a)) __builtin_trap();
  }
  if (const auto bytes = ambrel_address::decodeZBase32(text)) {
    if (ambrel_address::encodeZBase32(*bytes).size() > text.size() + 1) __builtin_trap();
  }
  return 0;
}
