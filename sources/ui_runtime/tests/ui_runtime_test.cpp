/*
 * Exercises the main-thread executor, the thread check, the frame ticker and the pump together.
 * The fixture installs a manual clock, so a test moves time with advance() and then pumps or ticks
 * to let the effects happen; nothing wakes from advance() alone until the main thread's queue is
 * run. One test uses the system clock instead and needs a real wait.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "diagnostics/issue.hpp"
#include "runtime/runtime.hpp"
#include "ui_runtime/frame_ticker.hpp"
#include "ui_runtime/main_thread.hpp"
#include "ui_runtime/main_thread_executor.hpp"
#include "ui_runtime/test_pump.hpp"
#include "ui_test_support/application.hpp"

namespace {

using namespace std::chrono_literals;
using ui_runtime::FrameTicker;
using ui_runtime::FrameTime;

class UiRuntimeTest : public ::testing::Test {
 protected:
  UiRuntimeTest() : scoped_(clock_) { ui_test_support::application(); }
  // Runs before the members are destroyed, so leftover work still finds the manual clock in place.
  ~UiRuntimeTest() override { ui_runtime::pump_until_idle(); }

  // Declared before scoped_, which is built from it and must be destroyed first.
  runtime::ManualClock clock_;
  runtime::ScopedClock scoped_;
};

TEST_F(UiRuntimeTest, CoroutinesOnTheExecutorRunOnTheMainThreadAndWakeOnTheManualClock) {
  std::vector<int> steps;
  bool on_main = false;
  // The pointers are passed as parameters because a coroutine copies those into its frame.
  // Captures would stay in the temporary lambda, which is gone by the time the coroutine resumes.
  auto task = runtime::spawn<void>(ui_runtime::main_thread_executor(), [](std::vector<int>* s, bool* main) -> runtime::Awaitable<void> {
    s->push_back(1);
    co_await runtime::sleep(500ms);
    *main = ui_runtime::is_main_thread();
    s->push_back(2);
  }(&steps, &on_main));

  EXPECT_TRUE(steps.empty()) << "posted, never run inline";
  ASSERT_TRUE(ui_runtime::pump_until_idle());
  EXPECT_EQ(steps, std::vector<int>{1});
  // One millisecond short of the 500 ms sleep must not wake it; the next 1 ms reaches the deadline
  // exactly.
  clock_.advance(499ms);
  ui_runtime::pump_until_idle();
  EXPECT_EQ(steps, std::vector<int>{1});
  clock_.advance(1ms);
  ui_runtime::pump_until_idle();
  EXPECT_EQ(steps, (std::vector<int>{1, 2}));
  EXPECT_TRUE(on_main);
  EXPECT_TRUE(task.is_finished());
}

TEST_F(UiRuntimeTest, AbortedTaskOnTheExecutorEndsCancelled) {
  bool resumed = false;
  auto task = runtime::spawn<void>(ui_runtime::main_thread_executor(), [](bool* r) -> runtime::Awaitable<void> {
    co_await runtime::sleep(1s);
    *r = true;
  }(&resumed));
  ui_runtime::pump_until_idle();
  EXPECT_EQ(clock_.pending_timers(), 1u);
  task.abort();
  // The cancellation takes effect on the main thread, so the timer is gone only after this pump.
  ui_runtime::pump_until_idle();
  EXPECT_EQ(clock_.pending_timers(), 0u);
  clock_.advance(2s);
  ui_runtime::pump_until_idle();
  EXPECT_FALSE(resumed);
}

TEST_F(UiRuntimeTest, WorkPostedFromAnotherThreadRunsOnTheMainThreadInOrder) {
  std::vector<int> order;
  std::atomic<bool> all_main{true};
  auto ex = ui_runtime::MainThreadContext::instance().get_executor();
  std::thread other([&] {
    for (int i = 0; i < 5; ++i) {
      ex.execute([&, i] {
        if (!ui_runtime::is_main_thread()) all_main = false;
        order.push_back(i);
      });
    }
  });
  // Joining first means all five items are queued before the pump, and from then on only this
  // thread touches the vector.
  other.join();
  ui_runtime::pump_until_idle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(all_main);
  EXPECT_EQ(ui_runtime::MainThreadContext::instance().pending(), 0u);
}

// A plain TEST without the fixture, so no manual clock is installed.
TEST(UiRuntimeSystemClock, SystemClockTimersWakeTheMainThread) {
  ui_test_support::application();
  // The one real wait in these tests: the system clock's timer path through
  // asio's reactor back onto the main thread.
  bool woke = false;
  auto task = runtime::spawn<void>(ui_runtime::main_thread_executor(), [](bool* w) -> runtime::Awaitable<void> {
    co_await runtime::sleep(1ms, runtime::SystemClock::instance());
    *w = ui_runtime::is_main_thread();
  }(&woke));
  // Bounds the loop, so a lost wake-up fails the test instead of hanging it.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!task.is_finished() && std::chrono::steady_clock::now() < give_up) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  EXPECT_TRUE(woke);
}

TEST_F(UiRuntimeTest, OffMainThreadEntryPointsReportAnIssue) {
  diagnostics::IssueCapture issues;
  EXPECT_TRUE(ui_runtime::check_main_thread("here"));
  bool result = true;
  std::thread other([&] {
    result = ui_runtime::check_main_thread("FrameTicker::tick");
    FrameTicker::instance().tick();
  });
  other.join();
  EXPECT_FALSE(result);
  // One issue comes from the direct check and one from tick(), which returns before it reads the
  // clock or calls a subscriber.
  EXPECT_EQ(issues.count(), 2u);
  EXPECT_TRUE(issues.contains("FrameTicker::tick must be called on the main thread"));
}

TEST_F(UiRuntimeTest, FrameTickerReadsTheKitClockAndRunsOnlyWhileSubscribed) {
  FrameTicker ticker;
  EXPECT_FALSE(ticker.running());
  std::vector<FrameTime> seen;
  auto sub = ticker.subscribe([&](const FrameTime& t) { seen.push_back(t); });
  EXPECT_TRUE(ticker.running());
  // Frames are driven by hand. No event loop runs in the test body, so the QTimer cannot add
  // frames and the counts are exact.
  ticker.tick();
  clock_.advance(90ms);
  ticker.tick();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].now - seen[0].now, 90ms);
  EXPECT_EQ(seen[1].wall - seen[0].wall, 90ms);
  EXPECT_EQ(seen[1].wall, clock_.wall_now());

  sub.reset();
  EXPECT_FALSE(ticker.running());
  ticker.tick();
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(UiRuntimeTest, FrameTickerSubscribersMayEndSubscriptionsDuringAFrame) {
  FrameTicker ticker;
  int first = 0;
  int second = 0;
  // Declared before the first subscription so that its callback can refer to it. Both are in the
  // frame's snapshot, but the cancelled id is no longer in the map when its turn comes.
  FrameTicker::Subscription b;
  auto a = ticker.subscribe([&](const FrameTime&) {
    ++first;
    b.reset();  // ends the other one before its turn
  });
  b = ticker.subscribe([&](const FrameTime&) { ++second; });
  ticker.tick();
  ticker.tick();
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(ticker.subscribers(), 1u);
}

TEST_F(UiRuntimeTest, FrameTickerHonoursEachSubscribersMinimumInterval) {
  FrameTicker ticker;
  int every = 0;
  std::vector<runtime::Instant> paced;
  auto a = ticker.subscribe([&](const FrameTime&) { ++every; });
  auto b = ticker.subscribe([&](const FrameTime& t) { paced.push_back(t.now); }, 10ms);
  const auto start = clock_.now();
  // The frames run from 0 to 117 ms. The paced subscriber skips the gaps of 3, 6 and 9 ms and runs
  // at 12, so its last frame is at 108 ms, the tenth.
  for (int i = 0; i < 40; ++i) {
    ticker.tick();
    clock_.advance(3ms);
  }
  EXPECT_EQ(every, 40);
  // Frames at 0, 3, 6, … ms: the paced one runs at 0, 12, 24, 36, … (the first
  // frame at least 10 ms after the last one it ran for).
  ASSERT_EQ(paced.size(), 10u);
  for (std::size_t i = 0; i < paced.size(); ++i) EXPECT_EQ(paced[i] - start, std::chrono::milliseconds(12 * i));
  for (std::size_t i = 1; i < paced.size(); ++i) EXPECT_GE(paced[i] - paced[i - 1], 10ms);
}

TEST_F(UiRuntimeTest, PumpGivesUpOnWorkThatRepostsItselfForever) {
  auto ex = ui_runtime::MainThreadContext::instance().get_executor();
  bool stop = false;
  std::function<void()> again = [&] {
    if (!stop) ex.execute(again);
  };
  ex.execute(again);
  // Every run posts the next item, so no round is ever quiet and all 50 are used up.
  EXPECT_FALSE(ui_runtime::pump_until_idle(nullptr, 50));
  stop = true;
  // One item is still queued and refers to this test's locals, so it must run before they go; with
  // stop set it posts nothing more.
  EXPECT_TRUE(ui_runtime::pump_until_idle());
}

}  // namespace
