#pragma once
// What the hosting service found at run time that keeps other computers from reaching this one:
// its relay accepts no relay connection, or the discovery relay does not take its address. One
// sentence for the share window, which shows it under the invite choices as it shows a
// deployment that names no servers; none while nothing is known against the host.
//
// Threads: any. Observers are called on the setting thread, with no lock held; they must hand
// their work on rather than block.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "dependencies/observer_list.hpp"

namespace ambrel_hosting {

class ReachNotes {
 public:
  /// The process's one record.
  static ReachNotes& shared();

  /// Stores `note`; observers hear of it when it differs from the stored one.
  void set(std::optional<std::string> note);
  std::optional<std::string> get() const;
  /// Calls `observer` after each change; the returned function ends it.
  std::function<void()> observe(std::function<void()> observer);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> note_;
  dependencies::ObserverList<> observers_;
};

}  // namespace ambrel_hosting
