/*
 * Moves argument bytes into engine buffers and hands such buffers back. The lower_ functions
 * encode a value, mostly through an EngineWriter, and pass the bytes to buffer_from. The resulting
 * buffer must then go to an engine call or to deallocate, or it leaks. Both transfers report
 * through a status record, and a nonzero code goes to check_failed_hand_over.
 */
#include "ambrel_core_bindings/engine_buffer.hpp"

#include <limits>

#include "ambrel_core_bindings/call.hpp"
#include "ambrel_core_bindings/contract.hpp"
#include "ambrel_core_bindings/value_codec.hpp"

namespace ambrel_core_bindings {

EngineBuffer buffer_from(std::span<const std::uint8_t> bytes) {
  ensure_ambrel_core_initialized();
  // The engine takes the length as a signed 32-bit number, so the cast below would change a larger
  // size.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    fatal_error("a value of more than 2147483647 bytes cannot cross the engine boundary");
  EngineCallStatus status{};
  const EngineBuffer b = ambrel_core_buffer_from_bytes(
      EngineForeignBytes{static_cast<std::int32_t>(bytes.size()), bytes.data()}, &status);
  if (status.code != 0) {
    check_failed_hand_over(status);
  }
  return b;
}

void deallocate(EngineBuffer buffer) {
  ensure_ambrel_core_initialized();
  EngineCallStatus status{};
  ambrel_core_buffer_free(buffer, &status);
  if (status.code != 0) check_failed_hand_over(status);
}

std::span<const std::uint8_t> view(const EngineBuffer& buffer) {
  // A null pointer reads as an empty view, whatever the length field says.
  if (buffer.data == nullptr) return {};
  return {buffer.data, static_cast<std::size_t>(buffer.length)};
}

EngineBuffer lower_bytes(std::span<const std::uint8_t> bytes) {
  EngineWriter w;
  w.bytes(bytes);
  return buffer_from(w.data());
}

// Text goes without the length prefix that lower_bytes writes: empty text gives no bytes, empty
// bytes give four zeros.
EngineBuffer lower_text(std::string_view text) {
  return buffer_from({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

EngineBuffer lower_ports(const std::vector<std::uint16_t>& ports) {
  EngineWriter w;
  w.ports(ports);
  return buffer_from(w.data());
}

EngineBuffer lower_optional_u64(const std::optional<std::uint64_t>& value) {
  EngineWriter w;
  w.optional_u64(value);
  return buffer_from(w.data());
}

EngineBuffer lower_optional_u16(const std::optional<std::uint16_t>& value) {
  EngineWriter w;
  w.optional_u16(value);
  return buffer_from(w.data());
}

EngineBuffer lower_groups(const std::vector<std::vector<std::uint8_t>>& groups) {
  EngineWriter w;
  w.byte_strings(groups);
  return buffer_from(w.data());
}

}  // namespace ambrel_core_bindings
