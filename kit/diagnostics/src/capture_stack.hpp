#pragma once
// A process-wide stack of capture states (log captures, issue captures): the
// innermost one receives, under one lock, so a capture is never written to
// after it has been taken off.

#include <algorithm>
#include <mutex>
#include <vector>

namespace diagnostics {

template <class Capture>
class CaptureStack {
 public:
  using State = typename Capture::State;

  void push(State* s) {
    std::lock_guard lock(mutex_);
    stack_.push_back(s);
  }
  // Removes `s` wherever it is (captures should end in reverse order, but a
  // wrong order must not leave a dangling state behind).
  void remove(State* s) {
    std::lock_guard lock(mutex_);
    stack_.erase(std::remove(stack_.begin(), stack_.end(), s), stack_.end());
  }
  // Calls f with the innermost state (or null) while holding the lock.
  template <class F>
  void with_top(F&& f) {
    std::lock_guard lock(mutex_);
    f(stack_.empty() ? nullptr : stack_.back());
  }

 private:
  std::mutex mutex_;
  std::vector<State*> stack_;
};

}  // namespace diagnostics
