#include "burst_watch.hpp"

#include <algorithm>

namespace quic::detail {

bool BurstWatch::update(std::size_t live) {
  peak_ = std::max(peak_, live);
  if (peak_ - live < kMinDrop || live > peak_ / 2) return false;
  peak_ = live;
  return true;
}

}  // namespace quic::detail
