// The batching rules of the send loop: packets of one transmit share a size, a shorter packet
// ends the batch, a larger one starts the next.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "../src/packet_batch.hpp"

namespace quic::detail {
namespace {

// Writes a packet of `n` bytes, all `fill`, at the batch's tail.
void write(PacketBatch& b, std::size_t n, std::uint8_t fill) {
  std::fill_n(b.tail(), n, fill);
}

TEST(PacketBatch, EqualPacketsFillTheBatchAndAShortOneEndsIt) {
  std::vector<std::uint8_t> buf(4 * 1500);
  PacketBatch b(buf, 4);
  for (int i = 0; i < 2; ++i) {
    write(b, 1200, 1);
    EXPECT_FALSE(b.needs_own_batch(1200));
    EXPECT_FALSE(b.add(1200));
  }
  write(b, 700, 2);
  EXPECT_TRUE(b.add(700));  // shorter: the last segment
  EXPECT_EQ(b.packets(), 3u);
  EXPECT_EQ(b.segment_size(), 1200u);
  EXPECT_EQ(b.size(), 3100u);
  b.clear();
  EXPECT_TRUE(b.empty());

  for (int i = 0; i < 3; ++i) EXPECT_FALSE(b.add(1000));
  EXPECT_TRUE(b.add(1000));  // as many packets as one transmit takes
}

TEST(PacketBatch, ALargerPacketStartsTheNextBatchWithItsBytes) {
  std::vector<std::uint8_t> buf(4 * 1500);
  PacketBatch b(buf, 4);
  write(b, 600, 1);
  EXPECT_FALSE(b.add(600));
  write(b, 1400, 7);
  ASSERT_TRUE(b.needs_own_batch(1400));
  const std::size_t at = b.size();
  b.clear();  // the first batch was sent
  b.move_to_front(at, 1400);
  EXPECT_FALSE(b.add(1400));
  EXPECT_EQ(b.segment_size(), 1400u);
  ASSERT_EQ(b.bytes().size(), 1400u);
  EXPECT_TRUE(std::all_of(b.bytes().begin(), b.bytes().end(), [](std::uint8_t x) { return x == 7; }));
}

}  // namespace
}  // namespace quic::detail
