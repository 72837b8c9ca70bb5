// The disk store's own changes that its watch has yet to see. The store
// expects a change before it makes it; the watch takes the expectation when
// the change arrives, so that it does not announce it a second time; a change
// that could not be made is forgotten.
//
// The watch cannot tell whose change an event is: it may take an expectation
// for another's change of the same file, and the store may then find it gone
// when it forgets it. Threads: any; each call is atomic.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace ambrel_directory_store {

class OwnWrites {
 public:
  void expect(const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.insert(name);
  }
  /// Drops one expectation of `name`, if the watch left one.
  void forget(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (const auto it = names_.find(name); it != names_.end()) names_.erase(it);
  }
  /// True (and one expectation of `name` gone) when a change of `name` was expected.
  bool take(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto it = names_.find(name);
    if (it == names_.end()) return false;
    names_.erase(it);
    return true;
  }

 private:
  std::mutex mutex_;
  std::multiset<std::string> names_;
};

}  // namespace ambrel_directory_store
