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

bool Handled::retain_if_live() {
  auto n = refs_.load(std::memory_order_relaxed);
  do {
    if (n == 0) return false;
  } while (!refs_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

Handled* retain_handle(std::uint64_t handle, std::span<const HandleKind> kinds) {
  auto& r = registry();
  // The object stays in the registry until release() has taken it out under
  // this lock, and is destroyed only after that: while the lock is held it
  // may be read, and a count of zero means nobody may revive it.
  std::lock_guard lock(r.mutex);
  const auto it = r.live.find(handle);
  if (it == r.live.end() || std::find(kinds.begin(), kinds.end(), it->second) == kinds.end()) return nullptr;
  auto* object = reinterpret_cast<Handled*>(handle);
  if (!object->retain_if_live()) return nullptr;
  return object;
}

}  // namespace ambrel_core
