#include "transport_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace quic::detail {

namespace {

// Every block starts with this header; what the caller gets follows it and keeps malloc's
// 16-byte alignment (a mapping starts on a page).
struct alignas(16) Header {
  std::size_t size;    // what the caller asked for
  std::size_t mapped;  // the mapping's length, or 0 for a malloc'd block
};
static_assert(sizeof(Header) == 16);

std::atomic<std::size_t> g_mappings{0};
std::atomic<std::size_t> g_mapped_bytes{0};
std::atomic<std::size_t> g_heap_bytes{0};

std::size_t page_size() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

Header* header_of(void* p) {
  return reinterpret_cast<Header*>(static_cast<unsigned char*>(p) - sizeof(Header));
}

void* payload_of(Header* h) {
  return reinterpret_cast<unsigned char*>(h) + sizeof(Header);
}

// `zeroed`: the caller wants zeroed memory. What it asks to be zeroed it means to fill (the
// connection object itself): that stays on the heap, where it shares pages with its neighbours.
void* allocate(std::size_t size, bool zeroed) {
  if (size > SIZE_MAX / 2) return nullptr;
  const std::size_t total = size + sizeof(Header);
  Header* h = nullptr;
  if (!zeroed && size >= kMappedFrom) {
    const std::size_t length = (total + page_size() - 1) / page_size() * page_size();
    void* m = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    h = static_cast<Header*>(m);
    h->mapped = length;
    g_mappings.fetch_add(1, std::memory_order_relaxed);
    g_mapped_bytes.fetch_add(length, std::memory_order_relaxed);
  } else {
    h = static_cast<Header*>(zeroed ? std::calloc(1, total) : std::malloc(total));
    if (!h) return nullptr;
    h->mapped = 0;
    g_heap_bytes.fetch_add(size, std::memory_order_relaxed);
  }
  h->size = size;
  return payload_of(h);
}

void release(void* p) {
  if (!p) return;
  Header* h = header_of(p);
  if (h->mapped) {
    g_mappings.fetch_sub(1, std::memory_order_relaxed);
    g_mapped_bytes.fetch_sub(h->mapped, std::memory_order_relaxed);
    ::munmap(h, h->mapped);
  } else {
    g_heap_bytes.fetch_sub(h->size, std::memory_order_relaxed);
    std::free(h);
  }
}

void* mem_malloc(std::size_t size, void*) {
  return allocate(size, false);
}

void mem_free(void* p, void*) {
  release(p);
}

void* mem_calloc(std::size_t count, std::size_t size, void*) {
  if (size && count > SIZE_MAX / size) return nullptr;
  return allocate(count * size, true);
}

void* mem_realloc(void* p, std::size_t size, void*) {
  if (!p) return allocate(size, false);
  Header* h = header_of(p);
  if (!h->mapped && size < kMappedFrom) {
    const std::size_t old = h->size;
    auto* grown = static_cast<Header*>(std::realloc(h, size + sizeof(Header)));
    if (!grown) return nullptr;
    grown->size = size;
    g_heap_bytes.fetch_add(size, std::memory_order_relaxed);
    g_heap_bytes.fetch_sub(old, std::memory_order_relaxed);
    return payload_of(grown);
  }
  void* moved = allocate(size, false);
  if (!moved) return nullptr;
  std::memcpy(moved, p, h->size < size ? h->size : size);
  release(p);
  return moved;
}

const ngtcp2_mem kMemory{nullptr, mem_malloc, mem_free, mem_calloc, mem_realloc};

}  // namespace

const ngtcp2_mem* transport_memory() {
  return &kMemory;
}

TransportMemoryStats transport_memory_stats() {
  return {g_mappings.load(std::memory_order_relaxed), g_mapped_bytes.load(std::memory_order_relaxed),
          g_heap_bytes.load(std::memory_order_relaxed)};
}

}  // namespace quic::detail

