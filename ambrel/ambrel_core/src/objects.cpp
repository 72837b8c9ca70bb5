/*
 * Applies guest and owner-group changes to the host state through the core's update_state, and
 * creates the objects that callers reach by handle.
 */
#include "objects.hpp"

#include <algorithm>

#include "engine_core.hpp"

namespace ambrel_core {

bool AmbrelHost::restore_guests(std::span<const std::uint8_t> kept) {
  return core().update_state([&](HostState& s) { return restore_kept(s, kept); });
}

Result<> AmbrelHost::set_owner_groups(const std::vector<Bytes>& groups) {
  // The whole set is built before the state is touched, so a bad element at any position leaves
  // the old groups in place. An empty list replaces them with none.
  KeySet set;
  for (const auto& g : groups) {
    if (g.size() != 32) return AmbrelError::invalid_key();
    Key k;
    std::copy(g.begin(), g.end(), k.begin());
    set.insert(k);
  }
  core().update_state([&](HostState& s) {
    ambrel_core::set_owner_groups(s, std::move(set));
    return true;
  });
  return {};
}

Bytes AmbrelHost::kept_guests() const {
  return encode_kept(*core().state());
}

std::uint64_t make_host(std::shared_ptr<EngineCore> core) {
  // Nothing here deletes the object: it outlives this call behind the returned handle.
  return (new AmbrelHost(std::move(core)))->handle();
}

std::uint64_t make_client(std::shared_ptr<EngineCore> core) {
  return (new AmbrelClient(std::move(core)))->handle();
}

std::uint64_t make_offline_host(const Key& secret_key) {
  return make_host(std::make_shared<EngineCore>(secret_key));
}

std::uint64_t make_offline_client(const Key& secret_key) {
  return make_client(std::make_shared<EngineCore>(secret_key));
}

}  // namespace ambrel_core
