// Argument buffers come from the application: every top-level lift must fail
// cleanly on any bytes. The first byte picks the lift.
#include <cstdint>
#include <span>

#include "boundary.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ambrel_core::ffi;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  try {
    EngineBuffer b = allocate_buffer(rest);
    switch (data[0] % 6) {
      case 0:
        lift_bytes(b);
        break;
      case 1:
        lift_text(b);
        break;
      case 2:
        lift_ports(b);
        break;
      case 3:
        lift_optional_u16(b);
        break;
      case 4:
        lift_optional_u64(b);
        break;
      default:
        lift_list_of_bytes(b);
        break;
    }
  } catch (const LiftError&) {
  }
  return 0;
}
