// The "portForwards" column text: reading never crashes, and what reads
// writes back to text that reads to the same value (forwards first).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/ssh_port_forward.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = records::decode_json<records::SSHPortForwardList>(text);
  if (!list) return 0;
  auto written = records::encode_json(*list);
  if (!written) std::abort();  // a value read from JSON can always be written
  auto again = records::decode_json<records::SSHPortForwardList>(*written);
  if (!again || !(*again == *list)) std::abort();
  if (records::encode_json(*again).value() != *written) std::abort();
  return 0;
}
