#include "ambrel_core/objects.hpp"

#include <mutex>

#include "ambrel_core/admission.hpp"

namespace ambrel_core {

EngineCore::EngineCore(const Key& secret) : secret_key(secret), public_key(admission::public_key(secret)) {}

bool AmbrelHost::restore_guests(std::span<const std::uint8_t> kept) {
  auto& c = core();
  std::unique_lock lock(c.state_mutex);
  if (!restore_kept(c.state, kept)) return false;
  c.publish_locked();
  return true;
}

Status AmbrelHost::set_owner_groups(const std::vector<Bytes>& groups) {
  KeySet set;
  for (const auto& g : groups) {
    if (g.size() != 32) return AmbrelError::invalid_key();
    Key k;
    std::copy(g.begin(), g.end(), k.begin());
    set.insert(k);
  }
  auto& c = core();
  std::unique_lock lock(c.state_mutex);
  ambrel_core::set_owner_groups(c.state, std::move(set));
  c.publish_locked();
  return ok();
}

Bytes AmbrelHost::kept_guests() const {
  std::shared_lock lock(core().state_mutex);
  return encode_kept(core().state);
}

std::uint64_t make_offline_host(const Key& secret_key) {
  return reinterpret_cast<std::uint64_t>(new AmbrelHost(std::make_shared<EngineCore>(secret_key)));
}

std::uint64_t make_offline_client(const Key& secret_key) {
  return reinterpret_cast<std::uint64_t>(new AmbrelClient(std::make_shared<EngineCore>(secret_key)));
}

}  // namespace ambrel_core
