/*
 * Samples the wall and monotonic clocks once per period, keeps both readings as the next baseline,
 * and sends an event when their advances differ too much.
 */
#include "host_clock.hpp"

#include "runtime/until.hpp"

namespace ambrel_core::host {
namespace {

std::int64_t wall_seconds(runtime::Clock& clock) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

}  // namespace

boost::asio::awaitable<void> watch_clock(std::shared_ptr<EngineCore> core, runtime::Clock& clock) {
  std::int64_t wall = wall_seconds(clock);
  runtime::Instant awake = clock.now();
  for (;;) {
    const auto shut_down = co_await runtime::within(kClockWatchPeriod, core->shutdown.cancelled(), clock);
    if (shut_down) co_return;
    const std::int64_t wall_now = wall_seconds(clock);
    const runtime::Instant awake_now = clock.now();
    // With 3660 s gone on the wall clock and 60 s on the monotonic one, the jump is 3600 and is
    // sent; exactly 300 is not.
    const std::int64_t jump =
        (wall_now - wall) - std::chrono::duration_cast<std::chrono::seconds>(awake_now - awake).count();
    if (jump > kClockJumpLimit || jump < -kClockJumpLimit) core->send_event(ClockJumped{jump});
    // Both baselines move together, so one step is told once and not again every period.
    wall = wall_now;
    awake = awake_now;
  }
}

}  // namespace ambrel_core::host
