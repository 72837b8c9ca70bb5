// Feeds arbitrary bytes to the decoder of extension datagrams and of the handshake's
// extension settings; whatever decodes must encode back to bytes that decode the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../src/extension_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quic::detail::ext;
  std::span<const std::uint8_t> in(data, size);
  auto d = decode_messages(in);
  if (d) {
    auto again = encode_datagram(*d);
    auto back = decode_messages(std::span<const std::uint8_t>(again).subspan(1));
    if (!back || *back != *d) std::abort();
  }
  auto c = decode_capabilities(in);
  if (c) {
    auto bytes = encode(*c);
    auto back = decode_capabilities(bytes);
    if (!back || *back != *c) std::abort();
  }
  return 0;
}
