// The host's watch on the wall clock: a step of the wall clock against the
// time the machine was awake (a sleep, or somebody setting the clock) is told
// to the application as clockJumped, which may then look again at whatever
// it judges by the wall clock.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine_core.hpp"
#include "runtime/clock.hpp"

namespace ambrel_core::host {

/// How often the clocks are compared.
inline constexpr runtime::Duration kClockWatchPeriod = std::chrono::seconds(60);
/// Steps of at most this many seconds go untold.
inline constexpr std::int64_t kClockJumpLimit = 300;

/// Every kClockWatchPeriod, compares the wall clock's advance with the
/// monotonic clock's (which stops while the machine sleeps) and sends one
/// clockJumped with the difference in seconds when it is above
/// kClockJumpLimit either way (positive: the wall clock went further, as
/// after a sleep). Ends when the core shuts down.
boost::asio::awaitable<void> watch_clock(std::shared_ptr<EngineCore> core, runtime::Clock& clock);

}  // namespace ambrel_core::host
