#pragma once
// The fixture of widget tests: the program's application, a manual clock made
// current (its wall clock at `wall`), a pump after each step and one frame of
// the ticker after each move of time.
#include <gtest/gtest.h>

#include <chrono>

#include "runtime/clock.hpp"
#include "ui_runtime/frame_ticker.hpp"
#include "ui_runtime/test_pump.hpp"
#include "ui_test_support/application.hpp"

namespace design_system_tests {

class ClockedWidgetTest : public ::testing::Test {
 protected:
  explicit ClockedWidgetTest(runtime::WallTime wall = runtime::WallTime(std::chrono::seconds(1'700'000'000)))
      : clock_(wall), scoped_(clock_) {
    ui_test_support::application();
  }
  ~ClockedWidgetTest() override { ui_runtime::pump_until_idle(); }

  void pump() { ui_runtime::pump_until_idle(); }
  /// Moves time by `d`, pumps, and runs one frame.
  void advance(runtime::Duration d) {
    clock_.advance(d);
    pump();
    ui_runtime::FrameTicker::instance().tick();
  }

  runtime::ManualClock clock_;
  runtime::ScopedClock scoped_;
};

}  // namespace design_system_tests
