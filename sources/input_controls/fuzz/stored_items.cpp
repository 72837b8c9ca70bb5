// Stored item lists are read from the database file, which another version or
// a damaged file may have written: any text must give a list or invalidItems.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "input_controls/input_control_settings_storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = input_controls::decodeItemRawValues(text);
  if (list) {
    // What was read writes back to a list that reads the same.
    auto again = input_controls::decodeItemRawValues(input_controls::encodeItemRawValues(list->items, list->unknown));
    if (!again || again->items.size() != list->items.size() || again->unknown != list->unknown) __builtin_trap();
  }
  return 0;
}
