#include "ambrel_hosting/reach_notes.hpp"

#include <utility>

namespace ambrel_hosting {

ReachNotes& ReachNotes::shared() {
  static ReachNotes* const notes = new ReachNotes();  // lives with the process
  return *notes;
}

void ReachNotes::set(std::optional<std::string> note) {
  Observers observers;
  {
    std::lock_guard lock(mutex_);
    if (note_ == note) return;
    note_ = std::move(note);
    observers = observers_;
  }
  for (const auto& [id, o] : observers) o();
}

std::optional<std::string> ReachNotes::get() const {
  std::lock_guard lock(mutex_);
  return note_;
}

std::function<void()> ReachNotes::observe(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  const long id = next_id_++;
  observers_.emplace(id, std::move(observer));
  return [this, id] {
    std::lock_guard l(mutex_);
    observers_.erase(id);
  };
}

}  // namespace ambrel_hosting
