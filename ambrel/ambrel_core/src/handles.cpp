#include "handles.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace ambrel_core {
namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, HandleKind> live;
};

Registry& registry() {
  static auto* r = new Registry();  // outlives every object, even at exit
  return *r;
}

}  // namespace

Handled::Handled(HandleKind kind) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.emplace(handle(), kind);
}

void Handled::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.live.erase(handle());
  }
  delete this;
}

Handled* find_handle(std::uint64_t handle, std::span<const HandleKind> kinds) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.live.find(handle);
  if (it == r.live.end() || std::find(kinds.begin(), kinds.end(), it->second) == kinds.end()) return nullptr;
  return reinterpret_cast<Handled*>(handle);
}

}  // namespace ambrel_core
