#pragma once
// Memory for the transport library's connection state. Its pools take blocks of several KiB at
// a time (4 to 12 KiB each, half a dozen per connection) and fill them object by object; a
// connection that stays idle, or an attempt that never completes its handshake, writes the
// first few hundred bytes of most of them. From the heap such a block is resident as soon as
// anything used that memory before, and it stays so once freed. Here a block of a page or more
// is a mapping of its own: a page nobody wrote never becomes resident, and a freed block goes
// back to the system at once. Smaller requests, and zeroed ones (the library fills those
// whole), come from malloc. Any thread.

#include <ngtcp2/ngtcp2.h>

#include <cstddef>

namespace quic::detail {

// The allocator to hand the transport library when a connection is made.
const ngtcp2_mem* transport_memory();

// Requests of at least this many bytes that need not be zeroed are mappings of their own.
inline constexpr std::size_t kMappedFrom = 4000;

// What the allocator holds now: its mappings (count and bytes, whole pages) and, for requests
// served by malloc, the bytes asked for.
struct TransportMemoryStats {
  std::size_t mappings = 0;
  std::size_t mapped_bytes = 0;
  std::size_t heap_bytes = 0;
};
TransportMemoryStats transport_memory_stats();

}  // namespace quic::detail
