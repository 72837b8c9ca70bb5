// The spread of the delays of staggered lookups.
#pragma once

#include <cstdint>

#include "runtime/clock.hpp"

namespace pellok_dns {

// A delay of `delay_ms` spread at random over [0.8 d, 1.2 d), drawn from the calling
// thread's generator: 0 for 0 (nothing drawn); `delay_ms` unchanged where 40 % of it
// rounds down to nothing (1 and 2 ms), so no empty range is drawn from.
[[nodiscard]] runtime::Duration stagger_delay(std::uint64_t delay_ms);

}  // namespace pellok_dns
