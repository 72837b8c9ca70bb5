/*
 * Keeps a process-wide table of clients by type and a stack of layers that change what a lookup
 * finds. `detail::lookup` takes the innermost override first; failing that, the innermost layer
 * that sets a context decides between a test value kept in that layer and the live value kept in
 * the entry. A factory runs only when no such value is kept yet. The registry's mutex guards the
 * table, the layers and the kept values, while factories run outside it under their entry's own
 * mutex.
 */
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "dependencies/dependencies.hpp"

namespace dependencies {

namespace {

using Value = std::shared_ptr<const void>;

struct Entry {
  explicit Entry(detail::Registration r) : registration(std::move(r)) {}
  detail::Registration registration;
  std::mutex make_mutex;  // one value is made at a time, so none is made twice
  Value live;             // guarded by the registry's mutex
};

struct Layer {
  // Empty when the layer only overrides and leaves the context to the layers around it.
  std::optional<Context> context;
  std::unordered_map<std::type_index, Value> overrides;
  std::unordered_map<std::type_index, Value> test_values;  // made for this layer's test context
};

struct Registry {
  std::shared_mutex mutex;
  // Shared ownership lets a lookup finish with an entry that a new registration has meanwhile
  // replaced.
  std::unordered_map<std::type_index, std::shared_ptr<Entry>> entries;
  std::vector<Layer*> layers;  // innermost last

  // The innermost layer that sets a context, or null (live).
  Layer* context_layer() const {
    // With an outer Test layer and an inner one that sets no context, the inner is skipped and the
    // outer is the answer.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it)
      if ((*it)->context) return *it;
    return nullptr;
  }
  // Compares addresses and never dereferences `layer`, which may have been popped and deleted
  // while a factory ran.
  bool in_force(const Layer* layer) const {
    return std::find(layers.begin(), layers.end(), layer) != layers.end();
  }
};

Registry& registry() {
  // Built on the first call, so a registration made during static initialization finds it ready.
  static Registry r;
  return r;
}

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string result(out);
  std::free(out);  // NOLINT: allocated by the demangler
  return result;
}

// Replacing installs a new entry, so the live value kept in the old one goes with it and the next
// live lookup makes another. Without `replace`, a type that is already present stays as it is.
void add(detail::Registration registration, bool replace) {
  auto& r = registry();
  std::shared_ptr<Entry> old;  // released after the lock
  std::unique_lock lock(r.mutex);
  auto it = r.entries.find(registration.type);
  if (it != r.entries.end()) {
    if (!replace) return;
    old = std::move(it->second);
    it->second = std::make_shared<Entry>(std::move(registration));
    return;
  }
  const auto type = registration.type;
  r.entries.emplace(type, std::make_shared<Entry>(std::move(registration)));
}

}  // namespace

namespace detail {

void register_entry(Registration registration) {
  add(std::move(registration), true);
}
void register_default(Registration registration) {
  add(std::move(registration), false);
}

// Returns null when there is no override and no entry, even after the registrar has run.
std::shared_ptr<const void> lookup(std::type_index type, void (*registrar)()) {
  auto& r = registry();
  std::shared_ptr<Entry> entry;
  Layer* test_layer = nullptr;
  // Two passes at most: the first may miss and call the registrar, the second reads what it
  // registered.
  for (int attempt = 0; attempt < 2 && !entry; ++attempt) {
    std::shared_lock lock(r.mutex);
    for (auto it = r.layers.rbegin(); it != r.layers.rend(); ++it) {
      auto found = (*it)->overrides.find(type);
      if (found != (*it)->overrides.end()) return found->second;
    }
    auto e = r.entries.find(type);
    if (e == r.entries.end()) {
      // Registering locks this mutex exclusively, which could not succeed while this thread still
      // holds it shared.
      lock.unlock();
      if (registrar != nullptr) registrar();
      continue;
    }
    entry = e->second;
    Layer* layer = r.context_layer();
    if (layer != nullptr && *layer->context == Context::Test) {
      auto cached = layer->test_values.find(type);
      if (cached != layer->test_values.end()) return cached->second;
      test_layer = layer;
    } else if (entry->live) {
      return entry->live;
    }
  }
  if (!entry) return nullptr;

  // Made outside the registry's lock (a factory may read other clients), one
  // at a time per client, so that no value is made twice. A factory that reads
  // its own client would wait for itself forever.
  thread_local std::vector<const Entry*> making;
  // Checked before `make_mutex` is locked, because in this case the thread already holds it.
  if (std::find(making.begin(), making.end(), entry.get()) != making.end())
    throw std::logic_error("the value of dependency client '" + entry->registration.key + "' reads itself");
  std::lock_guard make(entry->make_mutex);
  making.push_back(entry.get());
  // Takes the entry off the list on every way out, including a factory that throws; otherwise the
  // next lookup on this thread would be taken for a self-read.
  struct Done {
    std::vector<const Entry*>& list;
    ~Done() { list.pop_back(); }
  } done{making};
  {
    std::shared_lock lock(r.mutex);
    // Another thread may have made the value while this one waited for `make_mutex`, so both
    // caches are read again.
    if (test_layer == nullptr && entry->live) return entry->live;
    if (test_layer != nullptr && r.in_force(test_layer)) {
      auto cached = test_layer->test_values.find(type);
      if (cached != test_layer->test_values.end()) return cached->second;
    }
  }
  Value value = test_layer != nullptr ? entry->registration.test() : entry->registration.live();
  std::unique_lock lock(r.mutex);
  if (test_layer == nullptr) {
    if (!entry->live) entry->live = value;
    return entry->live;
  }
  // If the scope ended while the factory ran, the caller still gets the value but it is not kept.
  if (r.in_force(test_layer)) test_layer->test_values.emplace(type, value);
  return value;
}

// The caller owns the returned layer and must hand it to `pop_layer`, which deletes it.
void* push_layer(std::optional<Context> context) {
  auto* layer = new Layer{context, {}, {}};
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.layers.push_back(layer);
  return layer;
}

void pop_layer(void* layer) noexcept {
  auto* l = static_cast<Layer*>(layer);
  {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    // Removed by address, not from the end, so scopes that end out of order take away only their
    // own layer.
    r.layers.erase(std::remove(r.layers.begin(), r.layers.end(), l), r.layers.end());
  }
  delete l;  // client values are released outside the lock
}

void set_override(void* layer, std::type_index type, std::shared_ptr<const void> value, void (*registrar)()) {
  if (registrar != nullptr) registrar();  // so that the client is known by its key
  auto& r = registry();
  // Declared before the lock, so the replaced value is destroyed after the mutex is released.
  Value old;
  std::unique_lock lock(r.mutex);
  auto& slot = static_cast<Layer*>(layer)->overrides[type];
  old = std::move(slot);
  slot = std::move(value);
}

void throw_unregistered(std::type_index type) {
  throw std::logic_error("no dependency client is registered for " + demangle(type.name()));
}

}  // namespace detail

Context current_context() {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  const Layer* layer = r.context_layer();
  return layer == nullptr ? Context::Live : *layer->context;
}

std::optional<ClientInfo> describe(std::string_view key) {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  // The table is indexed by type, so finding a key takes a scan.
  for (const auto& [type, entry] : r.entries) {
    if (entry->registration.key != key) continue;
    ClientInfo info{entry->registration.key, demangle(type.name()), false};
    for (const Layer* layer : r.layers)
      if (layer->overrides.count(type) != 0) info.overridden = true;
    return info;
  }
  return std::nullopt;
}

std::vector<std::string> registered_keys() {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  std::vector<std::string> keys;
  for (const auto& [type, entry] : r.entries) keys.push_back(entry->registration.key);
  // The map has no fixed order; sorting makes the result repeatable.
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace dependencies
