#pragma once
// Memory for the transport library's connection state. Its pools take blocks of several KiB at
// a time (4 to 12 KiB each, half a dozen per connection) and fill them object by object; a
// connection that stays idle, or an attempt that never completes its handshake, writes the
// first few hundred bytes of most of them. From the heap such a block is resident as soon as
// anything used that memory before, and it stays so once freed. Here a block of a page or more
// is a mapping of its own: a page nobody wrote never becomes resident, and a freed block goes
// back to the system at once. Smaller requests, and zeroed ones (the library fills those
// whole), come from malloc, and so does every block once the allocator holds its limit of
// mappings (the kernel allows a process some 65,000, merged neighbours aside). Any thread.

#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <cstddef>

namespace quic::detail {

// Requests of at least this many bytes that need not be zeroed are mappings of their own.
inline constexpr std::size_t kMappedFrom = 4000;
// At most this many mappings at once: some 2,300 idle connections' worth.
inline constexpr std::size_t kMaxMappings = 16'384;

// What an allocator holds now: its mappings (count and bytes, whole pages) and, for requests
// served by malloc, the bytes asked for.
struct TransportMemoryStats {
  std::size_t mappings = 0;
  std::size_t mapped_bytes = 0;
  std::size_t heap_bytes = 0;
};

class TransportMemory {
 public:
  explicit TransportMemory(std::size_t max_mappings = kMaxMappings);
  TransportMemory(const TransportMemory&) = delete;
  TransportMemory& operator=(const TransportMemory&) = delete;

  // What to hand the transport library; valid while this object lives.
  const ngtcp2_mem* mem() const { return &mem_; }
  TransportMemoryStats stats() const;

 private:
  friend struct TransportMemoryAccess;
  ngtcp2_mem mem_;
  std::size_t max_mappings_;
  std::atomic<std::size_t> mappings_{0};
  std::atomic<std::size_t> mapped_bytes_{0};
  std::atomic<std::size_t> heap_bytes_{0};
};

// The allocator every connection uses (lives as long as the process).
TransportMemory& transport_memory();

}  // namespace quic::detail
