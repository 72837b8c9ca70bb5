// The kept guest list comes back from the application's storage. A list that
// does not decode must leave the host's people as they were.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "host_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ambrel_core;
  std::span<const std::uint8_t> in(data, size);
  HostState state;
  Key owner{};
  owner[0] = 7;
  state.owner_groups.insert(owner);
  Key guest{};
  guest[0] = 9;
  state.guests[guest] = Guest{"kept", {22}, std::nullopt, owner, std::nullopt};
  const auto before = encode_kept(state);
  if (!restore_kept(state, in)) {
    if (encode_kept(state) != before) std::abort();
    return 0;
  }
  // What was restored encodes to a list that restores to the same people.
  const auto kept = encode_kept(state);
  HostState other;
  other.owner_groups = state.owner_groups;
  if (!restore_kept(other, kept) || other.people_count() != state.people_count()) std::abort();
  return 0;
}
