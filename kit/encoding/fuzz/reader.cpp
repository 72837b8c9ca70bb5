#include <cstddef>
#include <cstdint>
#include <span>

#include "check.hpp"
#include "encoding/binary.hpp"

// Drives a Reader with operations chosen by the input itself; it must never
// read past the end and a failed read must consume nothing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  encoding::Reader r(std::span<const std::uint8_t>(data, size));
  for (int step = 0; step < 256 && !r.empty(); ++step) {
    const std::uint8_t op = *r.read_u8();
    const std::size_t before = r.position();
    bool ok = false;
    switch (op % 8) {
      case 0:
        ok = r.read_u8().has_value();
        break;
      case 1:
        ok = r.read_u16().has_value();
        break;
      case 2:
        ok = r.read_u32().has_value();
        break;
      case 3:
        ok = r.read_u64().has_value();
        break;
      case 4:
        ok = r.read_bytes(op / 8).has_value();
        break;
      case 5:
        ok = r.read_quic_varint().has_value();
        break;
      case 6:
        ok = r.read_leb128(op & 0x40 ? 16 : 64).has_value();
        break;
      default:
        ok = r.skip(op / 8).has_value();
        break;
    }
    FUZZ_CHECK(r.position() <= size);
    if (!ok) FUZZ_CHECK(r.position() == before);
  }
  return 0;
}
