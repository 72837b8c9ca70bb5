/*
 * Copies bytes into malloc memory and frees them again, with the address of one static byte
 * marking the empty buffers that never came from the heap. OwnedBuffer holds such a record and
 * clears it on release(), so the memory has one owner at a time.
 */
#include "buffer.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace ambrel_core::ffi {
namespace {

// Data pointer of empty buffers: never read, never freed.
std::uint8_t empty_placeholder = 0;

}  // namespace

OwnedBuffer& OwnedBuffer::operator=(OwnedBuffer&& o) noexcept {
  // Without this guard a self-move would free the memory and then keep the dangling pointer.
  if (this != &o) {
    release_buffer(b_);
    b_ = o.release();
  }
  return *this;
}

OwnedBuffer::~OwnedBuffer() {
  release_buffer(b_);
}

EngineBuffer OwnedBuffer::release() {
  EngineBuffer out = b_;
  b_ = {0, 0, nullptr};
  return out;
}

EngineBuffer allocate_buffer(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {0, 0, &empty_placeholder};
  auto* data = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  if (data == nullptr) throw std::bad_alloc();
  std::memcpy(data, bytes.data(), bytes.size());
  return {bytes.size(), bytes.size(), data};
}

void release_buffer(EngineBuffer b) {
  if (b.capacity > 0 && b.data != nullptr && b.data != &empty_placeholder) std::free(b.data);
}

std::optional<std::string> check_buffer(const EngineBuffer& b) {
  if (b.length > b.capacity) return "buffer length exceeds its capacity";
  if (b.data == nullptr && (b.capacity != 0 || b.length != 0))
    return "buffer with null data and non-zero size";
  return std::nullopt;
}

}  // namespace ambrel_core::ffi
