#include "ambrel_directory_store/directory_store_client.hpp"

#include <memory>

#include "ambrel_directory_store/disk_directory_store.hpp"
#include "dependencies/paths.hpp"
#include "runtime/executor.hpp"

namespace ambrel_directory_store {

bool is_directory_key(std::string_view key) {
  for (auto prefix : {kHostPrefix, kGrantPrefix, kRemovalPrefix, kRetirementPrefix}) {
    if (key.starts_with(prefix)) return true;
  }
  return false;
}

std::function<void()> Observers::add(std::function<void()> callback, std::shared_ptr<Observers> self) {
  std::int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    observers_.emplace(id, std::move(callback));
  }
  return [weak = std::weak_ptr<Observers>(self), id] {
    if (auto o = weak.lock()) {
      std::lock_guard lock(o->mutex_);
      o->observers_.erase(id);
    }
  };
}

void Observers::notify() const {
  std::map<std::int64_t, std::function<void()>> copy;
  {
    std::lock_guard lock(mutex_);
    copy = observers_;
  }
  for (const auto& [id, callback] : copy) callback();
}

AmbrelDirectoryStoreClient AmbrelDirectoryStoreClient::in_memory(StoreValues initial) {
  struct Memory {
    std::mutex mutex;
    StoreValues values;
  };
  auto memory = std::make_shared<Memory>();
  memory->values = std::move(initial);
  auto observers = std::make_shared<Observers>();
  return {
      .values =
          [memory] {
            std::lock_guard lock(memory->mutex);
            return memory->values;
          },
      .set =
          [memory, observers](std::string key, std::vector<std::uint8_t> value) {
            {
              std::lock_guard lock(memory->mutex);
              memory->values[std::move(key)] = std::move(value);
            }
            observers->notify();
          },
      .remove =
          [memory, observers](std::string key) {
            {
              std::lock_guard lock(memory->mutex);
              memory->values.erase(key);
            }
            observers->notify();
          },
      .observe = [observers](std::function<void()> on_change) { return observers->add(std::move(on_change), observers); },
  };
}

AmbrelDirectoryStoreClient AmbrelDirectoryStoreClient::test_value() {
  return in_memory();
}

AmbrelDirectoryStoreClient AmbrelDirectoryStoreClient::live_value() {
  return on_disk(dependencies::data_directory() / "directory", runtime::application_pool().executor());
}

}  // namespace ambrel_directory_store
