/*
 * Checks that the container and the runtime agree on one clock, with and without nested manual
 * scopes, and that a runtime timer obeys the manual one. No real time has to pass: the test
 * advances the clock and then runs the executor until it is idle.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "dependencies/clock.hpp"
#include "runtime/clock.hpp"
#include "runtime/executor.hpp"
#include "runtime/time.hpp"

namespace {

using namespace std::chrono_literals;

TEST(DependenciesClock, TheContainerClockIsTheRuntimeClock) {
  // Addresses are compared because the same object is required, not an equal time.
  EXPECT_EQ(&dependencies::clock(), &runtime::current_clock());
  EXPECT_EQ(&dependencies::clock(), static_cast<runtime::Clock*>(&runtime::SystemClock::instance()));
  {
    dependencies::ManualClockScope outer;
    EXPECT_EQ(&dependencies::clock(), static_cast<runtime::Clock*>(&outer.clock()));
    EXPECT_EQ(&runtime::current_clock(), static_cast<runtime::Clock*>(&outer.clock()));
    {
      dependencies::ManualClockScope inner;
      EXPECT_EQ(&dependencies::clock(), static_cast<runtime::Clock*>(&inner.clock()));
    }
    // Ending the inner scope brings back the outer clock, not the system clock.
    EXPECT_EQ(&dependencies::clock(), static_cast<runtime::Clock*>(&outer.clock()));
  }
  EXPECT_EQ(&dependencies::clock(), static_cast<runtime::Clock*>(&runtime::SystemClock::instance()));
}

TEST(DependenciesClock, RuntimeTimersFollowTheOverride) {
  // Must exist before the coroutine starts, since the sleep picks up the clock in force at that
  // point.
  dependencies::ManualClockScope time;
  boost::asio::io_context io;
  bool woke = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await runtime::sleep(300s);  // reads the clock in force
        woke = true;
      },
      boost::asio::detached);
  runtime::run_until_idle(io);
  EXPECT_FALSE(woke);
  // 299 s leaves the sleep one second short; the further 1 s reaches exactly 300 s, which is
  // enough to wake it.
  time.clock().advance(299s);
  runtime::run_until_idle(io);
  EXPECT_FALSE(woke);
  time.clock().advance(1s);
  runtime::run_until_idle(io);
  EXPECT_TRUE(woke);
}

}  // namespace
