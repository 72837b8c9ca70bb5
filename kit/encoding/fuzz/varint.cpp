#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "check.hpp"
#include "encoding/varint.hpp"

// Both varint forms: a decoded value stays inside its input and its width, and
// re-encodes to a form that decodes to the same value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto q = encoding::quic_varint_decode(in)) {
    FUZZ_CHECK(q->length <= size && q->value <= encoding::kQuicVarintMax);
    std::vector<std::uint8_t> out;
    FUZZ_CHECK(encoding::quic_varint_append(q->value, out) && out.size() <= q->length);
    FUZZ_CHECK(encoding::quic_varint_decode(out)->value == q->value);
  }
  for (unsigned bits : {16u, 32u, 64u}) {
    if (auto l = encoding::leb128_decode(in, bits)) {
      FUZZ_CHECK(l->length <= size && l->length <= (bits + 6) / 7);
      FUZZ_CHECK(bits == 64 || l->value < (std::uint64_t{1} << bits));
      std::vector<std::uint8_t> out;
      encoding::leb128_append(l->value, out);
      FUZZ_CHECK(out.size() <= l->length);
      FUZZ_CHECK(encoding::leb128_decode(out, bits)->value == l->value);
    }
  }
  return 0;
}
