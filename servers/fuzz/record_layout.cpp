// Outside bytes as a discovery relay's record file: reading fails only with a sentence, and a
// file whose live entries can be taken (of the format written, read whole) reads, written anew
// from them, as the same records.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "servers/record_layout.hpp"

namespace {

bool same(const servers::record_layout::Reading& a, const servers::record_layout::Reading& b) {
  if (a.records.size() != b.records.size()) return false;
  for (auto i = a.records.begin(), j = b.records.begin(); i != a.records.end(); ++i, ++j) {
    if (i->first != j->first || i->second.stored_at != j->second.stored_at ||
        i->second.payload != j->second.payload) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace layout = servers::record_layout;
  const std::span<const std::uint8_t> file(data, size);
  const auto reading = layout::read(file);
  if (!reading && reading.error().empty()) __builtin_trap();
  const auto live = layout::live_entries(file);
  if (!live) return 0;
  if (!reading || !reading->whole() || reading->cut_bytes != 0) __builtin_trap();
  const auto head = layout::head();
  std::vector<std::uint8_t> again(head.begin(), head.end());
  for (const auto& entry : *live) again.insert(again.end(), entry.begin(), entry.end());
  const auto read_again = layout::read(again);
  if (!read_again || !read_again->whole() || read_again->cut_bytes != 0 || !same(*reading, *read_again)) {
    __builtin_trap();
  }
  return 0;
}
