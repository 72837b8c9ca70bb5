// Engine buffers: the byte buffers that carry every compound value across the
// C boundary. The engine allocates and releases every buffer; the caller only
// holds them between a call that returns one and the call that hands it back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ambrel_core/ffi.h"

namespace ambrel_core::ffi {

/// A buffer the engine allocated and still owns; released on destruction
/// unless handed out with release().
class OwnedBuffer {
 public:
  OwnedBuffer() = default;
  explicit OwnedBuffer(EngineBuffer b) : b_(b) {}
  OwnedBuffer(OwnedBuffer&& o) noexcept : b_(o.release()) {}
  OwnedBuffer& operator=(OwnedBuffer&& o) noexcept;
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  ~OwnedBuffer();
  EngineBuffer release();
  const EngineBuffer& get() const { return b_; }
  std::span<const std::uint8_t> bytes() const { return {b_.data, static_cast<std::size_t>(b_.length)}; }

 private:
  EngineBuffer b_{0, 0, nullptr};
};

/// A new engine buffer holding a copy of `bytes`; an empty one has a
/// placeholder data pointer that is never read.
EngineBuffer allocate_buffer(std::span<const std::uint8_t> bytes);
/// Releases a buffer that passed check_buffer.
void release_buffer(EngineBuffer b);
/// Why a buffer record is not one the engine made, or nothing when it is sound.
std::optional<std::string> check_buffer(const EngineBuffer& b);

}  // namespace ambrel_core::ffi
