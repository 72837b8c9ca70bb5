// A directory file's content read as each record; whatever decodes encodes
// to JSON that decodes to the same record. The name of a file read as a key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ambrel_directory_store/directory.hpp"
#include "ambrel_directory_store/disk_directory_store.hpp"

namespace {

template <class R, class Decode>
void round_trip(std::string_view text, Decode decode) {
  if (auto r = decode(text)) {
    auto again = decode(ambrel_directory_store::to_json(*r));
    if (!again || !(*again == *r)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ambrel_directory_store;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<AmbrelHostEntry>(text, host_entry_from_json);
  round_trip<AmbrelPendingRemoval>(text, pending_removal_from_json);
  round_trip<AmbrelRetirement>(text, retirement_from_json);
  // Dates pass through a floating-point number: only their decoding must hold.
  (void)guest_grant_from_json(text);
  if (const auto key = key_of_file_name(text)) {
    if (file_name_of_key(*key) != text) __builtin_trap();
  }
  return 0;
}
