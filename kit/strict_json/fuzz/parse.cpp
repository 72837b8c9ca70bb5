#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>

#include "strict_json/strict_json.hpp"

// Reads arbitrary text; whatever is accepted must be written back as text that
// reads again to the same value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = strict_json::parse(text);
  if (!value) return 0;
  const std::string again = boost::json::serialize(*value);
  auto back = strict_json::parse(again);
  if (!back || *back != *value) std::abort();
  return 0;
}
