/*
 * Keeps an optional note in each of two separate process-wide instances and tells observers when
 * it changes.
 */
#include "ambrel_hosting/reach_notes.hpp"

#include <utility>

namespace ambrel_hosting {

ReachNotes& ReachNotes::shared() {
  static ReachNotes* const notes = new ReachNotes();  // lives with the process
  return *notes;
}

ReachNotes& ReachNotes::hosting_failure() {
  static ReachNotes* const notes = new ReachNotes();  // lives with the process
  return *notes;
}

void ReachNotes::set(std::optional<std::string> note) {
  {
    std::lock_guard lock(mutex_);
    if (note_ == note) return;
    note_ = std::move(note);
  }
  // The lock is released by now, so an observer may call get(), which takes the same mutex.
  observers_.notify();
}

std::optional<std::string> ReachNotes::get() const {
  std::lock_guard lock(mutex_);
  return note_;
}

std::function<void()> ReachNotes::observe(std::function<void()> observer) {
  return observers_.add(std::move(observer));
}

}  // namespace ambrel_hosting
