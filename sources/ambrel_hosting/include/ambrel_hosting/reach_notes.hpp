#pragma once
// What the hosting service found at run time that keeps other computers from reaching this one,
// one sentence each for the share window:
//   shared()           what its host found: the relay accepts no relay connection, or the
//                      discovery relay does not take its address; shown under the invite choices
//                      as a deployment that names no servers is; none while nothing is known
//                      against the host;
//   hosting_failure()  why no host serves at all: the last attempt's failure and what to do;
//                      shown in place of the people; none once a host serves or the switch is off.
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
  /// The process's record of what its host found.
  static ReachNotes& shared();
  /// The process's record of why no host serves.
  static ReachNotes& hosting_failure();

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
