/*
 * Tracks the fill of the send buffer; the first packet added sets the segment size.
 */
#include "packet_batch.hpp"

#include <cstring>

namespace quic::detail {

void PacketBatch::move_to_front(std::size_t offset, std::size_t n) {
  // The ranges may overlap, which memmove allows.
  std::memmove(buf_.data(), buf_.data() + offset, n);
}

bool PacketBatch::add(std::size_t n) {
  if (packets_ == 0) segment_ = n;
  size_ += n;
  ++packets_;
  // With 1200-byte segments, a 700-byte packet ends the batch.
  return packets_ >= max_packets_ || n < segment_;
}

}  // namespace quic::detail
