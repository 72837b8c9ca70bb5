#include "ambrel_hosting/people_changes.hpp"

#include <utility>

namespace ambrel_hosting {

PeopleChanges& PeopleChanges::shared() {
  static PeopleChanges* const changes = new PeopleChanges();  // lives with the process
  return *changes;
}

void PeopleChanges::changed() {
  Observers observers;
  {
    std::lock_guard lock(mutex_);
    observers = observers_;
  }
  for (const auto& [id, o] : observers) o();
}

std::function<void()> PeopleChanges::observe(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  const long id = next_id_++;
  observers_.emplace(id, std::move(observer));
  return [this, id] {
    std::lock_guard l(mutex_);
    observers_.erase(id);
  };
}

}  // namespace ambrel_hosting
