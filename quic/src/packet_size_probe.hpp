#pragma once
// How large the packets of one path may be. A path starts at the floor every path is taken to
// carry and grows only when the peer acknowledged a padded probe that went there alone; the
// sizes are tried largest first, each a few times, and a path whose probes are lost keeps its
// bound. No I/O and no clock: the path table sends the probes and reports what became of them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quic::detail {

// The floor and the probe sizes of one connection's paths (largest first; none: no probing).
struct PacketSizes {
  std::size_t floor = 1200;
  std::vector<std::uint16_t> probes;
};

class PacketSizeProbe {
 public:
  // Probes of one size lost this often move on to the next smaller size.
  static constexpr std::uint32_t kTriesPerSize = 3;

  explicit PacketSizeProbe(std::size_t floor = 1200) : bound_(floor) {}

  // The largest packet the path is known to carry.
  std::size_t bound() const { return bound_; }
  bool probing() const { return in_flight_; }

  // The size of the next probe, when one is due (none in flight, and a size above the bound
  // left to try); the probe counts as in flight from then on.
  std::optional<std::uint16_t> next_probe(const PacketSizes& sizes);
  // A packet of `bytes` that went to the path alone was acknowledged: the path carries it.
  // `probe`: it was the probe in flight, which ends the probing.
  void on_carried(std::size_t bytes, bool probe);
  // The probe in flight was lost (or never left): its size is tried again, or the next one.
  void on_probe_lost();
  // The path goes somewhere else now: back to the floor, probing from the largest size again.
  void reset(std::size_t floor);

 private:
  std::size_t bound_;
  std::size_t next_ = 0;  // index of the size tried next
  std::uint32_t tries_ = 0;
  bool in_flight_ = false;
  bool done_ = false;
};

}  // namespace quic::detail
