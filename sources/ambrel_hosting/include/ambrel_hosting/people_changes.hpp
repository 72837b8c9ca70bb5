#pragma once
// The changes of the people of the host this process serves: a guest
// redeemed an invite, was removed, connected or ran out of time, an invite
// was made or dropped. The hosting service reports each change of its host's
// guest list here; the share window, which otherwise asks the host only when
// it opens, loads the people again on each.
//
// Threads: any. Observers are called on the reporting thread, with no lock
// held; they must hand their work on rather than block.

#include <functional>

#include "dependencies/observer_list.hpp"

namespace ambrel_hosting {

class PeopleChanges {
 public:
  /// The process's one record.
  static PeopleChanges& shared();

  /// The host's people changed.
  void changed();
  /// Calls `observer` after each change; the returned function ends it.
  std::function<void()> observe(std::function<void()> observer);

 private:
  dependencies::ObserverList<> observers_;
};

}  // namespace ambrel_hosting
