// Engine buffers on the application side: making them, handing them back,
// viewing them, and lowering arguments into them.
//
// A buffer is always allocated and released by the engine. A buffer made here
// is passed to an export, which takes it over; a buffer the engine returns is
// the application's until it goes back through deallocate(). Every function
// may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ambrel_core/ffi.h"

namespace ambrel_core_bindings {

/// A new engine buffer holding a copy of `bytes`. A failure (more than
/// 2,147,483,647 bytes, or the engine refusing) stops the process.
EngineBuffer buffer_from(std::span<const std::uint8_t> bytes);

/// Hands `buffer` back to the engine. A refusal stops the process.
void deallocate(EngineBuffer buffer);

/// The bytes of a buffer, in place (empty for a null data pointer).
std::span<const std::uint8_t> view(const EngineBuffer& buffer);

/// Owns a buffer the engine returned and hands it back once.
class OwnedBuffer {
 public:
  explicit OwnedBuffer(EngineBuffer b) : buffer_(b) {}
  ~OwnedBuffer() { deallocate(buffer_); }
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  std::span<const std::uint8_t> bytes() const { return view(buffer_); }

 private:
  EngineBuffer buffer_;
};

// Arguments as the exports take them. Each returns a new buffer.
/// A byte string: its count (big-endian signed 32-bit), then the bytes.
EngineBuffer lower_bytes(std::span<const std::uint8_t> bytes);
/// A text: its UTF-8 bytes alone.
EngineBuffer lower_text(std::string_view text);
/// A list of ports: the count, then each port big-endian.
EngineBuffer lower_ports(const std::vector<std::uint16_t>& ports);
/// An optional: tag 0, or tag 1 and the big-endian value.
EngineBuffer lower_optional_u64(const std::optional<std::uint64_t>& value);
EngineBuffer lower_optional_u16(const std::optional<std::uint16_t>& value);
/// A list of byte strings: the count, then each as a byte string.
EngineBuffer lower_groups(const std::vector<std::vector<std::uint8_t>>& groups);

}  // namespace ambrel_core_bindings
