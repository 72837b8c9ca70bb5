/*
 * Tells registered observers that something changed, without saying what, through one instance
 * shared by the whole process.
 */
#include "ambrel_hosting/people_changes.hpp"

#include <utility>

namespace ambrel_hosting {

PeopleChanges& PeopleChanges::shared() {
  static PeopleChanges* const changes = new PeopleChanges();  // lives with the process
  return *changes;
}

void PeopleChanges::changed() {
  observers_.notify();
}

std::function<void()> PeopleChanges::observe(std::function<void()> observer) {
  return observers_.add(std::move(observer));
}

}  // namespace ambrel_hosting
