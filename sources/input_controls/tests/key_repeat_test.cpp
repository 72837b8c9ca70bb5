/*
 * Checks key repeat on a clock that the tests move by hand, then the modifier set and the key code
 * table. The repeat tests press a key, advance the time in steps and count how often the action
 * ran. They cover the ways a repeat ends: release, stop, destruction, a change of the active key
 * and a clock that fails. The final two tests need no clock.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cmath>
#include <limits>
#include <vector>

#include "coroutine_harness/runtime_test.hpp"
#include "input_controls/hardware_key.hpp"
#include "input_controls/hardware_key_repeat.hpp"
#include "runtime/timed_wait.hpp"

namespace {

using namespace input_controls;
using namespace std::chrono_literals;

class KeyRepeatTest : public coroutine_harness::RuntimeTest {
 protected:
  // Seconds since the fixture was built, so expected times can be written as plain offsets.
  double elapsed() const { return std::chrono::duration<double>(clock_.now() - start_).count(); }
  runtime::Instant start_ = clock_.now();
};

TEST_F(KeyRepeatTest, RepeatsAfterTheDelayAtTheRate) {
  HardwareKeyRepeatController<int> controller({0.5, 20}, ex());
  std::vector<double> at;
  controller.press(7, [&] { at.push_back(elapsed()); });
  run();
  EXPECT_TRUE(at.empty());  // nothing at the press itself
  // Together 620 ms. With a delay of 0.5 s and 20 repeats a second, the action is due at 0.5, 0.55
  // and 0.6 s, and the fourth run at 0.65 s is not reached.
  for (int i = 0; i < 62; ++i) advance(10ms);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_NEAR(at[0], 0.5, 1e-9);
  EXPECT_NEAR(at[1], 0.55, 1e-9);
  EXPECT_NEAR(at[2], 0.6, 1e-9);
  EXPECT_EQ(controller.activeKey(), 7);
  controller.release(8);  // another key's release changes nothing
  EXPECT_TRUE(controller.isRepeating());
  controller.release(7);
  advance(1s);
  EXPECT_EQ(at.size(), 3u);
  EXPECT_FALSE(controller.activeKey());
  EXPECT_FALSE(controller.isRepeating());
}

TEST_F(KeyRepeatTest, AnotherActiveKeyEndsTheTaskUntouched) {
  HardwareKeyRepeatController<int> controller({0.5, 20}, ex());
  int runs = 0;
  controller.press(1, [&] { ++runs; });
  advance(200ms);
  // Changed 200 ms into the first wait. When the delay is over, the task finds a key other than
  // its own and ends without running the action.
  controller.setActiveKey(2);
  advance(1s);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(controller.activeKey(), 2);
  EXPECT_TRUE(controller.isRepeating());  // the task leaves the handle as it was
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST_F(KeyRepeatTest, StopDuringAWaitAndDestruction) {
  int runs = 0;
  {
    HardwareKeyRepeatController<int> controller({0.5, 20}, ex());
    controller.press(1, [&] { ++runs; });
    run();
    // Past the first repeat at 500 ms but short of the second at 550 ms, so stop arrives in the
    // middle of a wait.
    advance(520ms);
    EXPECT_EQ(runs, 1);
    controller.stop();  // focus lost
    advance(1s);
    EXPECT_EQ(runs, 1);
    // A stopped controller can be used again, and the new press waits for the full delay.
    controller.press(1, [&] { ++runs; });
    run();
    advance(500ms);
    EXPECT_EQ(runs, 2);
  }
  // The controller was destroyed while its next repeat was pending. Neither the action nor a timer
  // may outlive it.
  advance(1s);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST_F(KeyRepeatTest, UnusableConfigurationsRepeatNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Besides zero, negative, infinite and NaN values, the list has finite ones outside the accepted
  // range: delays of 0.05 and 3 and rates of 101 and 0.5.
  const HardwareKeyRepeatConfiguration cases[] = {{0, 20},  {0.5, 0},    {0.5, inf}, {nan, 20},  {0.5, nan},
                                                  {-1, 20}, {0.05, 20},  {3, 20},    {0.5, 101}, {0.5, 0.5}};
  for (const auto& config : cases) {
    HardwareKeyRepeatController<int> controller(config, ex());
    int runs = 0;
    controller.press(1, [&] { ++runs; });
    advance(3s);
    EXPECT_EQ(runs, 0) << config.delay << " " << config.rate;
    EXPECT_FALSE(controller.isRepeating());
  }
  // The limits themselves are allowed: delays from 0.1 to 2 s and rates from 1 to 100 a second.
  EXPECT_TRUE((HardwareKeyRepeatConfiguration{0.1, 100}.isUsable()));
  EXPECT_TRUE((HardwareKeyRepeatConfiguration{2, 1}.isUsable()));
}

// A clock whose waits fail.
class FailingClock final : public runtime::Clock {
 public:
  runtime::Instant now() const override { return {}; }
  runtime::Duration since_boot() const override { return {}; }
  runtime::WallTime wall_now() const override { return {}; }
  void async_wait_until(const boost::asio::any_io_executor& io, runtime::Instant, runtime::TimerHandler h) override {
    // The error is posted, not delivered from inside the call, so the waiting code has returned to
    // the executor before its handler runs.
    boost::asio::post(io, [h = std::move(h)]() mutable { std::move(h)(boost::asio::error::fault); });
  }
};

TEST_F(KeyRepeatTest, AFailingClockClearsTheActiveKey) {
  // Declared before the scope that refers to it, so it is destroyed after it.
  FailingClock failing;
  runtime::ScopedClock scoped(failing);
  {
    HardwareKeyRepeatController<int> controller({0.5, 20}, ex());
    int runs = 0;
    controller.press(1, [&] { ++runs; });
    run();
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(controller.activeKey());
    EXPECT_FALSE(controller.isRepeating());
  }
  {
    HardwareKeyRepeatController<int> controller({0.5, 20}, ex());
    controller.press(1, [] {});
    // The key changes before run delivers the error. The failed task clears only its own key, so
    // key 2 and the handle stay.
    controller.setActiveKey(2);
    run();
    EXPECT_EQ(controller.activeKey(), 2);
    EXPECT_TRUE(controller.isRepeating());
  }
}

TEST(HardwareKeyTest, ModifiersAsASet) {
  using M = HardwareKeyModifiers;
  M m{M::shift(), M::command()};
  EXPECT_TRUE(m.contains(M::shift()));
  EXPECT_FALSE(m.contains(M::control()));
  EXPECT_EQ(m.unioned(M::control()), (M{M::shift(), M::command(), M::control()}));
  EXPECT_EQ(m.intersection(M{M::shift(), M::option()}), M::shift());
  EXPECT_EQ(m.symmetricDifference(M{M::shift(), M::option()}), (M{M::command(), M::option()}));
  EXPECT_EQ(m.subtracting(M::shift()), M::command());
  EXPECT_TRUE(M::shift().isSubset(m));
  EXPECT_TRUE(m.isSuperset(M::command()));
  EXPECT_TRUE(m.isDisjoint(M::option()));
  // Insert reports whether the modifier was new, so the same call gives true once and then false.
  EXPECT_TRUE(m.insert(M::option()));
  EXPECT_FALSE(m.insert(M::option()));
  // Remove returns the part that was really taken out: option was in the set, control was not.
  EXPECT_EQ(m.remove(M{M::option(), M::control()}), M::option());
  // Update returns what was already present, here shift, and adds the rest. The set now holds
  // shift, command and function, which the next line checks bit by bit.
  EXPECT_EQ(m.update(M{M::shift(), M::function()}), M::shift());
  EXPECT_EQ(m.rawValue(), M::kShift | M::kCommand | M::kFunction);
  EXPECT_TRUE(M().isEmpty());

  HardwareKeyCapture began{"a", "a", 4, {}, HardwareKeyCapture::Phase::Began};
  auto repeated = began;
  repeated.phase = HardwareKeyCapture::Phase::Repeated;
  // The phase counts in the comparison, so a repeat is not taken for the press that started it.
  EXPECT_NE(began, repeated);
}

TEST(HardwareKeyTest, EvdevCodesToHidUsages) {
  // The two tables are not a fixed distance apart: the A key goes from 30 to 0x04 and Z from 44 to
  // 0x1D. The last row holds codes without a usage, up to the largest 32-bit value.
  struct Case {
    std::uint32_t evdev;
    std::optional<std::int64_t> usage;
  } cases[] = {{30, 0x04}, {44, 0x1D}, {2, 0x1E}, {11, 0x27}, {1, 0x29}, {28, 0x28}, {57, 0x2C}, {59, 0x3A},
               {88, 0x45}, {103, 0x52}, {108, 0x51}, {111, 0x4C}, {29, 0xE0}, {125, 0xE3}, {126, 0xE7},
               {0, {}},    {84, {}},    {240, {}},  {0xFFFFFFFF, {}}};
  for (const auto& c : cases) EXPECT_EQ(hidUsageOfEvdevCode(c.evdev), c.usage) << c.evdev;
}

}  // namespace
