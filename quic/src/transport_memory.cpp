#include "transport_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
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

}  // namespace

struct TransportMemoryAccess {
  static TransportMemory& of(void* user_data) { return *static_cast<TransportMemory*>(user_data); }

  // Reserves a place for one more mapping; false once the limit is reached.
  static bool reserve_mapping(TransportMemory& m) {
    std::size_t n = m.mappings_.load(std::memory_order_relaxed);
    do {
      if (n >= m.max_mappings_) return false;
    } while (!m.mappings_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return true;
  }

  // `zeroed`: the caller wants zeroed memory. What it asks to be zeroed it means to fill (the
  // connection object itself): that stays on the heap, where it shares pages with its
  // neighbours.
  static void* allocate(TransportMemory& m, std::size_t size, bool zeroed) {
    if (size > SIZE_MAX / 2) return nullptr;
    const std::size_t total = size + sizeof(Header);
    Header* h = nullptr;
    if (!zeroed && size >= kMappedFrom && reserve_mapping(m)) {
      const std::size_t length = (total + page_size() - 1) / page_size() * page_size();
      void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapping != MAP_FAILED) {
        h = static_cast<Header*>(mapping);
        h->mapped = length;
        m.mapped_bytes_.fetch_add(length, std::memory_order_relaxed);
      } else {
        m.mappings_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    if (!h) {
      h = static_cast<Header*>(zeroed ? std::calloc(1, total) : std::malloc(total));
      if (!h) return nullptr;
      h->mapped = 0;
      m.heap_bytes_.fetch_add(size, std::memory_order_relaxed);
    }
    h->size = size;
    return payload_of(h);
  }

  static void release(TransportMemory& m, void* p) {
    if (!p) return;
    Header* h = header_of(p);
    if (h->mapped) {
      m.mappings_.fetch_sub(1, std::memory_order_relaxed);
      m.mapped_bytes_.fetch_sub(h->mapped, std::memory_order_relaxed);
      ::munmap(h, h->mapped);
    } else {
      m.heap_bytes_.fetch_sub(h->size, std::memory_order_relaxed);
      std::free(h);
    }
  }

  static void* mem_malloc(std::size_t size, void* user_data) {
    return allocate(of(user_data), size, false);
  }

  static void mem_free(void* p, void* user_data) {
    release(of(user_data), p);
  }

  static void* mem_calloc(std::size_t count, std::size_t size, void* user_data) {
    if (size && count > SIZE_MAX / size) return nullptr;
    return allocate(of(user_data), count * size, true);
  }

  static void* mem_realloc(void* p, std::size_t size, void* user_data) {
    auto& m = of(user_data);
    if (!p) return allocate(m, size, false);
    Header* h = header_of(p);
    if (!h->mapped && size < kMappedFrom) {
      const std::size_t old = h->size;
      auto* grown = static_cast<Header*>(std::realloc(h, size + sizeof(Header)));
      if (!grown) return nullptr;
      grown->size = size;
      m.heap_bytes_.fetch_add(size, std::memory_order_relaxed);
      m.heap_bytes_.fetch_sub(old, std::memory_order_relaxed);
      return payload_of(grown);
    }
    void* moved = allocate(m, size, false);
    if (!moved) return nullptr;
    std::memcpy(moved, p, h->size < size ? h->size : size);
    release(m, p);
    return moved;
  }
};

TransportMemory::TransportMemory(std::size_t max_mappings)
    : mem_{this, TransportMemoryAccess::mem_malloc, TransportMemoryAccess::mem_free,
           TransportMemoryAccess::mem_calloc, TransportMemoryAccess::mem_realloc},
      max_mappings_(max_mappings) {}

TransportMemoryStats TransportMemory::stats() const {
  return {mappings_.load(std::memory_order_relaxed), mapped_bytes_.load(std::memory_order_relaxed),
          heap_bytes_.load(std::memory_order_relaxed)};
}

TransportMemory& transport_memory() {
  // Never destroyed: a connection freed during static destruction still finds it.
  static auto* const memory = new TransportMemory();
  return *memory;
}

}  // namespace quic::detail
