// The transport library's allocator: what it maps, what it zeroes, what it keeps of a block
// through realloc, its limit of mappings, and that nothing it mapped outlives a connection.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../src/transport_memory.hpp"
#include "harness.hpp"

namespace quic::detail {
namespace {


// Each byte depends on its index as well as on the seed: seed 3 gives 3, 10, 17 and so on,
// wrapping modulo 256. The step is odd, so the pattern repeats only after 256 bytes, and content
// moved by a few bytes does not pass for the original.
void fill(void* p, std::size_t n, std::uint8_t seed) {
  auto* b = static_cast<std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
}

// Recomputes the formula of fill, so the two must change together. A length shorter than the one
// filled checks just that prefix, which the realloc test relies on.
bool holds(const void* p, std::size_t n, std::uint8_t seed) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != static_cast<std::uint8_t>(seed + i * 7)) return false;
  }
  return true;
}

TEST(TransportMemory, MapsLargeUnzeroedBlocksAndZeroesWhatIsAskedTo) {
  TransportMemory memory;  // the test's own, so that its counts are the test's alone
  const ngtcp2_mem& mem = *memory.mem();
  struct Case {
    const char* name;
    std::size_t size;
    bool zeroed;
    bool mapped;
  };
  // The threshold itself counts as mapped, so one byte less must stay on the heap. The zeroed
  // block of 8'352 bytes is past it too (the limit test gets mappings for 8'000), yet calloc is
  // expected to serve it from the heap.
  const Case cases[] = {
      {"small", 64, false, false},
      {"just below the threshold", kMappedFrom - 1, false, false},
      {"at the threshold", kMappedFrom, false, true},
      {"a pool block", 12'184, false, true},
      {"zeroed and large", 8'352, true, false},
      {"zeroed and small", 100, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = memory.stats();
    void* p = c.zeroed ? mem.calloc(1, c.size, mem.user_data) : mem.malloc(c.size, mem.user_data);
    ASSERT_NE(p, nullptr);
    // Holds for both sources: whatever the allocator keeps beside a block must not shift its start
    // off a 16-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
    if (c.zeroed) {
      // Has to come before fill, which overwrites every byte.
      const std::vector<std::uint8_t> zeros(c.size, 0);
      EXPECT_EQ(std::memcmp(p, zeros.data(), c.size), 0);
    }
    fill(p, c.size, 3);
    const auto during = memory.stats();
    EXPECT_EQ(during.mappings - before.mappings, c.mapped ? 1u : 0u);
    // Heap bytes count the size asked for, with no bookkeeping or rounding: the 64-byte case must
    // add exactly 64, a mapped block nothing.
    EXPECT_EQ(during.heap_bytes - before.heap_bytes, c.mapped ? 0u : c.size);
    EXPECT_TRUE(holds(p, c.size, 3));
    mem.free(p, mem.user_data);
    const auto after = memory.stats();
    EXPECT_EQ(after.mappings, before.mappings);
    EXPECT_EQ(after.mapped_bytes, before.mapped_bytes);
    EXPECT_EQ(after.heap_bytes, before.heap_bytes);
  }
  // As with the standard free, a null pointer is accepted and ignored.
  mem.free(nullptr, mem.user_data);
}

TEST(TransportMemory, PagesOfABlockStayOutOfMemoryUntilWritten) {
  TransportMemory memory;  // the test's own, so that its counts are the test's alone
  const ngtcp2_mem& mem = *memory.mem();
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Sixteen pages, 65'536 bytes where a page is 4'096, leave plenty of untouched pages between and
  // after the two that are written.
  const std::size_t size = 16 * page;
  auto* p = static_cast<std::uint8_t*>(mem.malloc(size, mem.user_data));
  ASSERT_NE(p, nullptr);
  p[0] = 1;
  // Exactly nine pages after p[0], so it falls in another page wherever in its page the block
  // starts.
  p[9 * page] = 1;
  // mincore refuses an address that is not on a page boundary, and the block may start inside a
  // page, so its start is rounded down.
  auto* first = reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(p) / page * page);
  // Rounded up to cover a partly used last page. With pages of 4'096 and a block starting 16 bytes
  // into one, the span is 65'552 bytes, which makes 17 pages.
  const std::size_t pages = (static_cast<std::size_t>(p + size - first) + page - 1) / page;
  std::vector<unsigned char> resident(pages);
  ASSERT_EQ(::mincore(first, pages * page, resident.data()), 0);
  std::size_t in_memory = 0;
  // Only the lowest bit of each byte says whether the page is resident; the others are not defined
  // for use.
  for (auto r : resident) in_memory += r & 1u;
  EXPECT_EQ(in_memory, 2u);
  mem.free(p, mem.user_data);
}

TEST(TransportMemory, ReallocKeepsTheContentAcrossTheThreshold) {
  TransportMemory memory;  // the test's own, so that its counts are the test's alone
  const ngtcp2_mem& mem = *memory.mem();
  struct Case {
    const char* name;
    std::size_t from;
    std::size_t to;
  };
  const Case cases[] = {
      {"heap grows on the heap", 256, 2'048},
      {"heap grows into a mapping", 2'048, 9'000},
      {"mapping grows", 5'000, 20'000},
      {"mapping shrinks onto the heap", 9'000, 100},
      {"heap shrinks", 2'048, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = memory.stats();
    // With a null pointer realloc acts as malloc, so the first block also comes from the source
    // its size calls for.
    void* p = mem.realloc(nullptr, c.from, mem.user_data);
    ASSERT_NE(p, nullptr);
    fill(p, c.from, 11);
    void* q = mem.realloc(p, c.to, mem.user_data);
    ASSERT_NE(q, nullptr);
    // Only the shorter of the two lengths is preserved: 256 bytes when 256 grows to 2'048, 100
    // when 9'000 shrinks to 100.
    EXPECT_TRUE(holds(q, std::min(c.from, c.to), 11));
    fill(q, c.to, 5);
    const auto during = memory.stats();
    // The new size alone decides. After 2'048 grows to 9'000 there must be one mapping and no heap
    // bytes, which also shows that the old block was given back.
    EXPECT_EQ(during.mappings - before.mappings, c.to >= kMappedFrom ? 1u : 0u);
    EXPECT_EQ(during.heap_bytes - before.heap_bytes, c.to >= kMappedFrom ? 0u : c.to);
    mem.free(q, mem.user_data);
    const auto after = memory.stats();
    EXPECT_EQ(after.mappings, before.mappings);
    EXPECT_EQ(after.heap_bytes, before.heap_bytes);
  }
}

TEST(TransportMemory, RequestsTooLargeFailWithoutAllocating) {
  TransportMemory memory;  // the test's own, so that its counts are the test's alone
  const ngtcp2_mem& mem = *memory.mem();
  const auto before = memory.stats();
  // So close to the maximum that adding 16 bytes would wrap round to 7; the size has to be checked
  // before anything is added to it.
  EXPECT_EQ(mem.malloc(SIZE_MAX - 8, mem.user_data), nullptr);
  // The product does not fit in size_t: it would wrap to SIZE_MAX - 3, so the multiplication needs
  // its own check.
  EXPECT_EQ(mem.calloc(SIZE_MAX / 2, 4, mem.user_data), nullptr);
  void* p = mem.malloc(100, mem.user_data);
  ASSERT_NE(p, nullptr);
  fill(p, 100, 1);
  EXPECT_EQ(mem.realloc(p, SIZE_MAX - 8, mem.user_data), nullptr);
  EXPECT_TRUE(holds(p, 100, 1));  // a failed realloc leaves the block as it was
  mem.free(p, mem.user_data);
  const auto after = memory.stats();
  EXPECT_EQ(after.mappings, before.mappings);
  EXPECT_EQ(after.heap_bytes, before.heap_bytes);
}

TEST(TransportMemory, BeyondItsLimitOfMappingsBlocksComeFromTheHeap) {
  TransportMemory memory(2);
  const ngtcp2_mem& mem = *memory.mem();
  std::vector<void*> blocks;
  for (int i = 0; i < 4; ++i) {
    blocks.push_back(mem.malloc(8'000, mem.user_data));
    ASSERT_NE(blocks.back(), nullptr);
    fill(blocks.back(), 8'000, static_cast<std::uint8_t>(i));
  }
  EXPECT_EQ(memory.stats().mappings, 2u);
  // The third and fourth blocks found no room among the two mappings: 2 times 8'000 bytes on the
  // heap.
  EXPECT_EQ(memory.stats().heap_bytes, 16'000u);
  mem.free(blocks[0], mem.user_data);
  void* again = mem.malloc(8'000, mem.user_data);  // a freed mapping makes room for one more
  EXPECT_EQ(memory.stats().mappings, 2u);
  // Starts at 1 because blocks[0] is already freed. The rest are a mix of mapped and heap blocks,
  // and each free must find the right source by itself. The seeds differ, so blocks that
  // overlapped would show.
  for (int i = 1; i < 4; ++i) {
    EXPECT_TRUE(holds(blocks[static_cast<std::size_t>(i)], 8'000, static_cast<std::uint8_t>(i)));
    mem.free(blocks[static_cast<std::size_t>(i)], mem.user_data);
  }
  mem.free(again, mem.user_data);
  EXPECT_EQ(memory.stats().mappings, 0u);
  EXPECT_EQ(memory.stats().mapped_bytes, 0u);
  EXPECT_EQ(memory.stats().heap_bytes, 0u);
}

TEST(TransportMemory, NothingOutlivesTheConnectionsItWasFor) {
  // This allocator is shared, not the test's own, so the counts are compared with this snapshot
  // and not with zero.
  const auto before = transport_memory().stats();
  {
    test::Peers p;
    p.start();
    for (int i = 0; i < 3; ++i) {
      auto [client, server] = test::drive(p.ioc, p.connect(p.options()));
      ASSERT_TRUE(client) << client.error().to_string();
      ASSERT_TRUE(server) << server.error().to_string();
      // The connections' state comes from this allocator (mappings or heap, as its sizes fall).
      const auto during = transport_memory().stats();
      // Adds a count to a number of bytes, which is good enough to show that something is held
      // from either source.
      EXPECT_GT(during.mappings + during.heap_bytes, before.mappings + before.heap_bytes);
    }
  }
  // Read after the inner scope has destroyed the peers and their io_context, so nothing still
  // queued there can hold a connection.
  const auto after = transport_memory().stats();
  EXPECT_EQ(after.mappings, before.mappings);
  EXPECT_EQ(after.mapped_bytes, before.mapped_bytes);
  EXPECT_EQ(after.heap_bytes, before.heap_bytes);
}

}  // namespace
}  // namespace quic::detail
