#pragma once
// The clock as a dependency. The runtime kit owns the clock that every sleep
// and timer reads; this is the container's face of it, with no second
// mechanism: clock() is the runtime's current clock, and a ManualClockScope
// installs a manual clock through the runtime's own override.
//
//   dependencies::ManualClockScope time;      // in a test
//   ... start a 300-second timer ...
//   time.clock().advance(std::chrono::seconds(300));

#include <memory>

namespace runtime {
class Clock;
class ManualClock;
}  // namespace runtime

namespace dependencies {

// The clock in force now.
runtime::Clock& clock();

// Installs a manual clock for as long as it lives; scopes nest.
class ManualClockScope {
 public:
  ManualClockScope();
  ~ManualClockScope();
  ManualClockScope(const ManualClockScope&) = delete;
  ManualClockScope& operator=(const ManualClockScope&) = delete;

  runtime::ManualClock& clock() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dependencies
