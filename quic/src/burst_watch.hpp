#pragma once
// When the memory a burst of connections and attempts left behind goes back to the system. The
// allocator keeps what is freed for reuse, so after a flood the process would stay at its
// high-water mark for good; returning it after every close would cost a walk of the heap each
// time. The watch asks for a return once what the endpoint holds has fallen to half of its
// last peak, and by a fair number, and once more when a burst has ended and the endpoint holds
// nothing. No I/O.

#include <cstddef>

namespace quic::detail {

class BurstWatch {
 public:
  // Bursts smaller than this are not worth a walk of the heap.
  static constexpr std::size_t kMinDrop = 64;

  // `live`: the connections and attempts the endpoint holds now. True when freed memory should
  // be returned now; the peak then starts again from `live`.
  bool update(std::size_t live);

 private:
  std::size_t peak_ = 0;   // since the last return
  std::size_t burst_ = 0;  // since the endpoint last held nothing
};

}  // namespace quic::detail
