// The "displayRegionsJSON" column text: reading never crashes, and regions
// that read write back to text that reads to the same regions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "records/vnc_display_region.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Regions = std::vector<records::VNCSavedDisplayRegion>;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto regions = records::decode_json<Regions>(text);
  if (!regions) return 0;
  auto written = records::encode_json(*regions);
  if (!written) std::abort();
  auto again = records::decode_json<Regions>(*written);
  if (!again || !(*again == *regions)) std::abort();
  return 0;
}
