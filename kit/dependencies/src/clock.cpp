/*
 * Hands out the runtime's current clock and lets a scope object put a manual one in its place.
 */
#include "dependencies/clock.hpp"

#include "runtime/clock.hpp"

namespace dependencies {

runtime::Clock& clock() {
  return runtime::current_clock();
}

struct ManualClockScope::Impl {
  runtime::ManualClock clock;
  // Must follow `clock`: members are destroyed in reverse, so the scope ends before its clock.
  runtime::ScopedClock scoped{clock};
};

ManualClockScope::ManualClockScope() : impl_(std::make_unique<Impl>()) {}
ManualClockScope::~ManualClockScope() = default;

runtime::ManualClock& ManualClockScope::clock() noexcept {
  return impl_->clock;
}

}  // namespace dependencies
