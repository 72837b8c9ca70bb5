#pragma once
// The packets of one transmit: written back to back into the endpoint's send buffer, all of
// one size except a shorter last one, as segmentation offload (GSO) wants them. The send loop
// writes each packet at tail() and then says how long it was; the batch tells it when to send.
// No I/O.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quic::detail {

class PacketBatch {
 public:
  // `buffer` holds at least `max_packets` packets of the largest size.
  PacketBatch(std::span<std::uint8_t> buffer, std::size_t max_packets)
      : buf_(buffer), max_packets_(max_packets) {}

  // Where the next packet is written.
  std::uint8_t* tail() { return buf_.data() + size_; }
  bool empty() const { return packets_ == 0; }
  std::span<const std::uint8_t> bytes() const { return buf_.first(size_); }
  std::size_t size() const { return size_; }
  // Bytes free at tail(): the most the next packet may take.
  std::size_t room() const { return buf_.size() - size_; }
  std::size_t packets() const { return packets_; }
  std::size_t segment_size() const { return segment_; }

  // A packet of `n` bytes written at tail() cannot join this batch: it is larger than its
  // segments. Note size(), send the batch, then move_to_front(that size, n).
  bool needs_own_batch(std::size_t n) const { return packets_ > 0 && n > segment_; }
  // After the batch was sent: the packet of `n` bytes written at `offset` becomes the first of
  // the next one.
  void move_to_front(std::size_t offset, std::size_t n);
  // The packet of `n` bytes written at tail() joins the batch. True when the batch must be
  // sent now: it is full, or the packet was short (it ends the batch).
  bool add(std::size_t n);
  // The batch was sent; it starts empty.
  void clear() {
    size_ = 0;
    packets_ = 0;
  }

 private:
  std::span<std::uint8_t> buf_;
  std::size_t max_packets_;
  std::size_t size_ = 0;
  std::size_t packets_ = 0;
  std::size_t segment_ = 0;
};

}  // namespace quic::detail
