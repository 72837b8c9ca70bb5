/*
 * Keeps one value per identifier for the whole process and rejects a request for it under another
 * type.
 */
#include "dependencies/shared_value.hpp"

#include <stdexcept>

namespace dependencies::detail {

std::shared_ptr<void> shared_slot(const std::string& identifier, std::type_index type,
                                  const std::function<std::shared_ptr<void>()>& make) {
  struct Slot {
    std::type_index type;
    std::shared_ptr<void> value;
  };
  static std::mutex mutex;
  static std::map<std::string, Slot>* const slots = new std::map<std::string, Slot>();  // lives with the process
  std::lock_guard lock(mutex);
  const auto it = slots->find(identifier);
  if (it != slots->end()) {
    if (it->second.type != type) throw std::logic_error("shared value \"" + identifier + "\" has another type");
    return it->second.value;
  }
  // Runs under the mutex, so no identifier is made twice. `make` must not call back into this
  // function, as the mutex is not recursive. If it throws, no slot is added.
  auto value = make();
  slots->emplace(identifier, Slot{type, value});
  return value;
}

}  // namespace dependencies::detail
