/*
 * Turns a key repeat's delay in seconds and rate per second into runtime waits: a rate of 20 gives
 * 0.05 s between repeats.
 */
#include "input_controls/hardware_key_repeat.hpp"

namespace input_controls {

namespace {
runtime::Duration from_seconds(double s) {
  return std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(s));
}
}  // namespace

runtime::Duration HardwareKeyRepeatConfiguration::firstWait() const { return from_seconds(delay); }
runtime::Duration HardwareKeyRepeatConfiguration::repeatWait() const { return from_seconds(1 / rate); }

}  // namespace input_controls
