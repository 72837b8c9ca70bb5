#include "burst_watch.hpp"

#include <algorithm>

namespace quic::detail {

bool BurstWatch::update(std::size_t live) {
  peak_ = std::max(peak_, live);
  burst_ = std::max(burst_, live);
  bool now = false;
  if (live == 0) {
    // The endpoint is idle: whatever the burst left goes back, once.
    now = peak_ > 0 && burst_ >= kMinDrop;
    burst_ = 0;
  } else {
    now = peak_ - live >= kMinDrop && live <= peak_ / 2;
  }
  if (now) peak_ = live;
  return now;
}

}  // namespace quic::detail
