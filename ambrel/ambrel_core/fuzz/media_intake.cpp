// The media relay's intake of connection datagrams from a peer: the first
// byte picks the number of flows (1 to 3); the rest is a run of datagrams,
// each a length byte and that many bytes, read and joined as the receive
// loop does.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "media.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ambrel_core::media;
  if (size == 0) return 0;
  const std::size_t flows = 1 + data[0] % 3;
  std::vector<ReassemblyQueue> queues(flows);
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  while (!rest.empty()) {
    const std::size_t n = std::min<std::size_t>(rest[0], rest.size() - 1);
    const auto datagram = rest.subspan(1, n);
    rest = rest.subspan(1 + n);
    const Intake intake = read_intake(datagram, flows);
    if (const auto* whole = std::get_if<WholeDatagram>(&intake)) {
      if (whole->flow >= flows || whole->payload.size() + 1 != datagram.size()) std::abort();
    } else if (const auto* half = std::get_if<HalfDatagram>(&intake)) {
      if (half->flow >= flows) std::abort();
      auto& queue = queues[half->flow];
      auto joined = reassemble(queue, half->sequence, half->half, half->payload);
      if (queue.size() > kPendingHalves) std::abort();
      (void)joined;
    }
  }
  return 0;
}
