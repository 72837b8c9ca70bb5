#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/values.hpp"

#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

// Date and UUID texts as stored: whatever reads must write back to a text that
// reads to the same value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto date = records::parse_date(text)) {
    auto written = records::format_date(*date);
    FUZZ_CHECK(written.has_value());
    FUZZ_CHECK(records::parse_date(*written) == date);
  }
  if (auto id = records::parse_uuid(text)) {
    auto written = records::uuid_text(*id);
    FUZZ_CHECK(written.size() == 36);
    FUZZ_CHECK(records::parse_uuid(written) == id);
  }
  auto valid = records::replace_invalid_utf8(text);
  FUZZ_CHECK(records::replace_invalid_utf8(valid) == valid);
  return 0;
}
