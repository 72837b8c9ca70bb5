/*
 * Walks down the probe sizes with one probe in flight at a time: next_probe starts it, and
 * on_carried or on_probe_lost must settle it before another is given.
 */
#include "packet_size_probe.hpp"

#include <algorithm>

namespace quic::detail {

std::optional<std::uint16_t> PacketSizeProbe::next_probe(const PacketSizes& sizes) {
  if (in_flight_ || done_) return std::nullopt;
  // Sizes the path already carries are skipped; with bound 1400, a probe of 1400 teaches nothing.
  while (next_ < sizes.probes.size() && sizes.probes[next_] <= bound_) {
    ++next_;
    tries_ = 0;
  }
  if (next_ >= sizes.probes.size()) {
    done_ = true;
    return std::nullopt;
  }
  in_flight_ = true;
  ++tries_;
  return sizes.probes[next_];
}

void PacketSizeProbe::on_carried(std::size_t bytes, bool probe) {
  bound_ = std::max(bound_, bytes);
  if (probe && in_flight_) {
    in_flight_ = false;
    done_ = true;  // the sizes are tried largest first: the rest are smaller
  }
}

void PacketSizeProbe::on_probe_lost() {
  if (!in_flight_) return;
  in_flight_ = false;
  // The third loss moves on to the next size with a fresh count.
  if (tries_ >= kTriesPerSize) {
    ++next_;
    tries_ = 0;
  }
}

void PacketSizeProbe::reset(std::size_t floor) {
  *this = PacketSizeProbe(floor);
}

}  // namespace quic::detail
