/*
 * Builds directory store clients as bundles of callbacks over shared state: one kept in a map in
 * memory, one on disk in a folder under the data directory. Each callback holds that state by
 * shared pointer, so copies of a client work on the same store. In the memory client, a change is
 * made under a mutex first and announced to the observers after it.
 */
#include "ambrel_directory_store/directory_store_client.hpp"

#include <memory>
#include <mutex>

#include "ambrel_directory_store/disk_directory_store.hpp"
#include "dependencies/observer_list.hpp"
#include "dependencies/paths.hpp"
#include "runtime/executor.hpp"

namespace ambrel_directory_store {

bool is_directory_key(std::string_view key) {
  for (auto prefix : {kHostPrefix, kGrantPrefix, kRemovalPrefix, kRetirementPrefix}) {
    if (key.starts_with(prefix)) return true;
  }
  return false;
}

AmbrelDirectoryStoreClient AmbrelDirectoryStoreClient::in_memory(StoreValues initial) {
  struct Memory {
    std::mutex mutex;
    StoreValues values;
  };
  auto memory = std::make_shared<Memory>();
  memory->values = std::move(initial);
  auto observers = std::make_shared<dependencies::ObserverList<>>();
  return {
      .values =
          [memory] {
            std::lock_guard lock(memory->mutex);
            return memory->values;
          },
      .set =
          [memory, observers](std::string key, std::vector<std::uint8_t> value) {
            {
              // The lock ends with this block, before the notification. An observer that calls
              // values() in response would otherwise lock the same non-recursive mutex again.
              std::lock_guard lock(memory->mutex);
              memory->values[std::move(key)] = std::move(value);
            }
            observers->notify();
          },
      .remove =
          [memory, observers](std::string key) {
            {
              std::lock_guard lock(memory->mutex);
              // Erasing an absent key changes nothing, yet the observers are still notified.
              memory->values.erase(key);
            }
            observers->notify();
          },
      .observe = [observers](std::function<void()> on_change) { return observers->add(std::move(on_change)); },
  };
}

AmbrelDirectoryStoreClient AmbrelDirectoryStoreClient::test_value() {
  return in_memory();
}

std::filesystem::path AmbrelDirectoryStoreClient::live_folder() { return dependencies::data_directory() / "directory"; }

AmbrelDirectoryStoreClient AmbrelDirectoryStoreClient::live_value() {
  return on_disk(live_folder(), runtime::application_pool().executor());
}

}  // namespace ambrel_directory_store
