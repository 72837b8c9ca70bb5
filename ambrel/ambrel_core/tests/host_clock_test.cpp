// The host's clock watcher on the manual clock.
#include <gtest/gtest.h>

#include "coroutine_harness/coroutine_harness.hpp"
#include "host_clock.hpp"
#include "runtime/task.hpp"

namespace ambrel_core::host {
namespace {

using namespace std::chrono_literals;

// The fixture's base supplies the executor, the manual clock and run(); the watcher and jumps()
// meet only through the queue of events in core.
class ClockWatchTest : public coroutine_harness::RuntimeTest {
 protected:
  std::shared_ptr<EngineCore> core = std::make_shared<EngineCore>(Key{7});

  // The events waiting now.
  std::vector<std::int64_t> jumps() {
    std::vector<std::int64_t> out;
    for (int i = 0; i < 100; ++i) {
      // The outer optional stays empty until the read finishes; the inner one is what next_event
      // returned, which may itself be empty.
      std::optional<std::optional<HostEvent>> event;
      auto read = [](std::shared_ptr<EngineCore> c, std::optional<std::optional<HostEvent>>& e) -> runtime::Awaitable<void> {
        e.emplace(co_await next_event(std::move(c)));
      };
      auto task = runtime::spawn<void>(ex(), read(core, event));
      run();
      if (!event) {  // nothing waiting: stop the read
        // The read holds a reference to event, so it is aborted and run to its end before event
        // leaves scope.
        task.abort();
        run();
        break;
      }
      if (*event) out.push_back(std::get<ClockJumped>(**event).seconds);
    }
    return out;
  }
};

// Exactly five minutes tells nothing, while ten minutes either way gives 600 or -600 seconds and
// an hour's suspend gives 3600.
TEST_F(ClockWatchTest, TellsOneJumpPerStepBeyondFiveMinutesAtTheEndOfItsPeriod) {
  const struct {
    const char* name;
    std::function<void(runtime::ManualClock&)> step;
    std::vector<std::int64_t> told;
  } cases[] = {
      {"wall clock ten minutes forward", [](auto& c) { c.set_wall(c.wall_now() + 10min); }, {600}},
      {"wall clock ten minutes back", [](auto& c) { c.set_wall(c.wall_now() - 10min); }, {-600}},
      {"wall clock five minutes forward", [](auto& c) { c.set_wall(c.wall_now() + 5min); }, {}},
      {"an hour asleep", [](auto& c) { c.suspend_for(1h); }, {3600}},
  };
  auto watcher = runtime::spawn<void>(ex(), watch_clock(core, clock_));
  run();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The step falls 20 s into a 60 s period, so the next 40 s reach its end.
    advance(20s);
    c.step(clock_);
    advance(40s);  // the end of the period in which the step happened
    EXPECT_EQ(jumps(), c.told);
    advance(60s);  // a quiet period tells nothing
    EXPECT_EQ(jumps(), std::vector<std::int64_t>{});
  }
  // Closing the core is what ends the watcher; run() lets it finish.
  core->close();
  run();
  EXPECT_TRUE(watcher.is_finished());
}

}  // namespace
}  // namespace ambrel_core::host
