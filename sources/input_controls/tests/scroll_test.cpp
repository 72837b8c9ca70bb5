/*
 * Checks the way from scroll distances to wheel ticks and the frame clock that keeps a scroll
 * coasting. The first tests feed distances to the accumulator and the normalizer and compare both
 * the ticks and the leftover. The frame tests use either a link driven by the test clock or one
 * fired by hand. The last test joins the parts: a scroll gesture moves, lifts off, coasts frame by
 * frame and is stopped by a touch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "coroutine_harness/runtime_test.hpp"
#include "input_controls/coasting_scroll.hpp"
#include "input_controls/display_link_clock.hpp"
#include "input_controls/scroll_wheel.hpp"

namespace {

using namespace input_controls;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ScrollWheelAccumulatorTest, MakeRefusesUnusableSettings) {
  // An empty error marks settings that must be accepted. Negative zero is listed because it
  // compares equal to zero and so is not a positive distance.
  struct Case {
    double points;
    std::optional<std::int64_t> most;
    std::optional<ScrollWheelAccumulatorError> error;
  } cases[] = {
      {12, std::nullopt, {}},
      {0.5, 1, {}},
      {0, std::nullopt, ScrollWheelAccumulatorError::InvalidPointsPerTick},
      {-0.0, std::nullopt, ScrollWheelAccumulatorError::InvalidPointsPerTick},
      {-3, std::nullopt, ScrollWheelAccumulatorError::InvalidPointsPerTick},
      {kInf, std::nullopt, ScrollWheelAccumulatorError::InvalidPointsPerTick},
      {kNaN, std::nullopt, ScrollWheelAccumulatorError::InvalidPointsPerTick},
      {12, 0, ScrollWheelAccumulatorError::InvalidMaximumTicksPerInput},
      {12, -1, ScrollWheelAccumulatorError::InvalidMaximumTicksPerInput},
  };
  for (const auto& c : cases) {
    auto a = ScrollWheelAccumulator::make(c.points, c.most);
    if (c.error) {
      ASSERT_FALSE(a) << c.points;
      EXPECT_EQ(a.error(), *c.error);
    } else {
      ASSERT_TRUE(a) << c.points;
      EXPECT_EQ(a->remainder, Size{});
    }
  }
  EXPECT_EQ(*ScrollWheelAccumulator::make(12, std::nullopt), *ScrollWheelAccumulator::make(12, std::nullopt));
  // The cap is part of the value, even when no distance has been added yet.
  EXPECT_NE(*ScrollWheelAccumulator::make(12, std::nullopt), *ScrollWheelAccumulator::make(12, 3));
  EXPECT_NE((ScrollWheelTicks{0, -2}), (ScrollWheelTicks{-2, 0}));
}

TEST(ScrollWheelAccumulatorTest, TicksTowardZeroWithTheDeltasSign) {
  auto a = *ScrollWheelAccumulator::make(12, std::nullopt);
  EXPECT_EQ(a.add({11, -11}), (ScrollWheelTicks{0, 0}));
  // The 11 points kept from the call before and this 1 make exactly one tick of 12, with nothing
  // left over.
  EXPECT_EQ(a.add({1, -1}), (ScrollWheelTicks{1, -1}));
  EXPECT_EQ(a.remainder, Size{});
  EXPECT_EQ(a.add({30, -30}), (ScrollWheelTicks{2, -2}));
  EXPECT_EQ(a.remainder, (Size{6, -6}));
  // The leftover 6 and the new -7 make -1, which is less than a tick. The rest changes sign
  // without sending anything.
  EXPECT_EQ(a.add({-7, 7}), (ScrollWheelTicks{0, 0}));
  EXPECT_EQ(a.remainder, (Size{-1, 1}));
}

TEST(ScrollWheelAccumulatorTest, HostileDeltasNeitherOverflowNorStick) {
  auto capped = *ScrollWheelAccumulator::make(12, 3);
  // 120 points would be 10 ticks, but the cap allows 3.
  EXPECT_EQ(capped.add({120, 0}), (ScrollWheelTicks{3, 0}));
  EXPECT_EQ(capped.remainder, Size{});  // the excess is dropped, not saved up
  EXPECT_EQ(capped.add({0, 0}), (ScrollWheelTicks{0, 0}));

  auto a = *ScrollWheelAccumulator::make(12, std::nullopt);
  // Without a maximum of its own the accumulator stops at 10,000 ticks per input.
  EXPECT_EQ(a.add({1e300, -1e300}), (ScrollWheelTicks{10'000, -10'000}));
  EXPECT_TRUE(std::isfinite(a.remainder.width));
  EXPECT_LT(std::fabs(a.remainder.width), 12);
  EXPECT_EQ(a.add({1.7e308, 1.7e308}).horizontal, 10'000);
  a.remainder = {};
  // Input that is not finite counts as no movement and leaves the leftover alone.
  EXPECT_EQ(a.add({kNaN, -kInf}), (ScrollWheelTicks{0, 0}));
  // The axes are judged apart: the infinite width is ignored while the height of 24 still gives
  // two ticks.
  EXPECT_EQ(a.add({kInf, 24}), (ScrollWheelTicks{0, 2}));
  EXPECT_EQ(a.remainder, Size{});

  // One point at 1e-300 per tick is about 1e300 ticks, far beyond 64 bits. The cap has to be
  // applied while the count is still a double, as converting it would be undefined.
  auto huge = *ScrollWheelAccumulator::make(1e-300, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(huge.add({1, 0}).horizontal, std::numeric_limits<std::int64_t>::max());
}

TEST(DesktopScrollNormalizerTest, PreciseAndDiscreteInput) {
  DesktopScrollNormalizer n;
  EXPECT_FALSE(n.lastWasPrecise);
  // An angle of 240 gives two ticks, so a discrete tick is worth 120.
  EXPECT_EQ(n.ticks({{0, 0}, {0, 240}, false}), (ScrollWheelTicks{0, 2}));
  EXPECT_EQ(n.ticks({{0, 0}, {0, 60}, false}), (ScrollWheelTicks{0, 0}));
  EXPECT_EQ(n.discrete.remainder.height, 60);
  // A touchpad's pixels: precise, and the wheel's half notch is forgotten.
  EXPECT_EQ(n.ticks({{0, 30}, {0, 0}, false}), (ScrollWheelTicks{0, 2}));
  EXPECT_EQ(n.lastWasPrecise, true);
  EXPECT_EQ(n.discrete.remainder.height, 0);
  // Precise input counts 12 points to a tick: 30 make two ticks and leave 6.
  EXPECT_EQ(n.precise.remainder.height, 6);
  // A phase with no pixels is precise too; then a wheel clears the precise rest.
  EXPECT_EQ(n.ticks({{0, 0}, {0, 120}, true}), (ScrollWheelTicks{0, 0}));
  // The same angle of 120 sent nothing while a phase was set, because precise input reads only the
  // pixels. Without the phase it is one full notch.
  EXPECT_EQ(n.ticks({{0, 0}, {0, 120}, false}), (ScrollWheelTicks{0, 1}));
  EXPECT_EQ(n.precise.remainder.height, 0);
}

// A link that the test fires by hand.
struct ManualLink final : DisplayLink {
  // The flag lives in the test, so it can still be read after the link is gone.
  explicit ManualLink(bool* alive) : alive_(alive) { *alive_ = true; }
  ~ManualLink() override { *alive_ = false; }
  void invalidate() override { invalidated = true; }
  bool* alive_;
  bool invalidated = false;
};

class FrameClockTest : public coroutine_harness::RuntimeTest {};

TEST_F(FrameClockTest, FirstFrameOnePeriodThenDeadlineGaps) {
  const auto period = std::chrono::nanoseconds(16'666'667);
  std::vector<double> intervals;
  {
    DisplayLinkClock clock(runtimeDisplayLink(ex(), period, clock_));
    clock.tick = [&](double i) { intervals.push_back(i); };
    ASSERT_TRUE(clock.start());
    run();
    // Starting alone produces no frame; the first comes one period later.
    EXPECT_TRUE(intervals.empty());
    advance(period);
    ASSERT_EQ(intervals.size(), 1u);
    EXPECT_NEAR(intervals[0], 1.0 / 60, 1e-6);
    advance(period);
    advance(period);
    ASSERT_EQ(intervals.size(), 3u);
    EXPECT_NEAR(intervals[2], 1.0 / 60, 1e-6);
    // A stall: one late frame, no burst of the missed ones.
    advance(std::chrono::milliseconds(500));
    ASSERT_EQ(intervals.size(), 4u);
    EXPECT_NEAR(intervals[3], 1.0 / 60, 1e-6);
    advance(period);
    ASSERT_EQ(intervals.size(), 5u);
    // Frames are timed by their deadlines. The late one still counted as one period, so the stall
    // of 500 ms appears in the gap to the frame after it.
    EXPECT_GT(intervals[4], 0.4);
    clock.stop();
    advance(period * 3);
    EXPECT_EQ(intervals.size(), 5u);
    // Stopping forgets the last time. The first frame after a restart therefore counts as one
    // period again and not as the whole pause.
    EXPECT_FALSE(clock.timestamp());
    clock.start();
    advance(period);
    ASSERT_EQ(intervals.size(), 6u);
    EXPECT_NEAR(intervals[5], 1.0 / 60, 1e-6);
  }
  advance(period * 5);
  EXPECT_EQ(intervals.size(), 6u);  // none after destruction
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST(DisplayLinkClockTest, FrameStepAndDestruction) {
  bool alive = false;
  ManualLink* link = nullptr;
  DisplayLinkCallback fire;
  std::vector<double> intervals;
  {
    DisplayLinkClock clock([&](DisplayLinkCallback cb) {
      // Kept outside the clock so that the test can fire it after the clock is destroyed.
      fire = std::move(cb);
      auto l = std::make_unique<ManualLink>(&alive);
      link = l.get();
      return l;
    });
    clock.tick = [&](double i) { intervals.push_back(i); };
    ASSERT_TRUE(clock.start());
    fire(10.0, 10.0 + 1.0 / 60);
    // The first frame had no predecessor and used the distance to its target time. This one is
    // measured from the last timestamp, 10.025 - 10.0, and its own target of 10.04 plays no part.
    fire(10.025, 10.04);
    EXPECT_EQ(intervals.size(), 2u);
    EXPECT_NEAR(intervals[0], 1.0 / 60, 1e-9);
    EXPECT_NEAR(intervals[1], 0.025, 1e-9);
    EXPECT_EQ(clock.timestamp(), 10.025);
    EXPECT_TRUE(alive);
  }
  EXPECT_FALSE(alive);  // the clock took its link with it
  fire(11, 11.1);       // a callback already on its way reaches nothing
  EXPECT_EQ(intervals.size(), 2u);
}

TEST(CoastingScrollTest, MovesThenCoastsToAStop) {
  bool alive = false;
  DisplayLinkCallback fire;
  std::vector<std::pair<Point, ScrollWheelTicks>> sent;
  auto made = CoastingScroll::make(
      std::nullopt,
      [&](DisplayLinkCallback cb) {
        fire = std::move(cb);
        return std::make_unique<ManualLink>(&alive);
      },
      [] { return 2.0; }, [&](Point p, ScrollWheelTicks t) { sent.push_back({p, t}); });
  ASSERT_TRUE(made);
  auto& scroll = **made;
  EXPECT_FALSE(scroll.location());
  EXPECT_FALSE(scroll.isTouching());
  EXPECT_EQ(scroll.accumulator().pointsPerTick, 12);
  EXPECT_FALSE(scroll.accumulator().maximumTicksPerInput);
  EXPECT_EQ(scroll.accumulator().remainder, Size{});

  using G = DesktopTouchGestures;
  scroll.scroll(G::ScrollPhase(G::Scroll::Began{{5, 5}, {0, 12}}));  // 24 points at scale 2
  // The 12 points of the gesture become 24 at scale 2, which is two ticks of 12.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, (ScrollWheelTicks{0, 2}));
  EXPECT_EQ(sent[0].first, (Point{5, 5}));
  scroll.scroll(G::ScrollPhase(G::Scroll::Ended{{0, 0}, {0, 600}}));  // 1200 points a second
  EXPECT_TRUE(scroll.isCoasting());
  EXPECT_FALSE(scroll.isTouching());
  fire(1.0, 1.0 + 1.0 / 60);  // 20 points: one tick, 8 kept
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].second, (ScrollWheelTicks{0, 1}));
  // The frame moved at the full 1200 first and then slowed to 95 percent, which is 1140.
  EXPECT_NEAR(scroll.motion().velocity.height, 1140, 1e-9);
  // A long stall counts as 0.1 s.
  fire(5.0, 5.02);
  // The gap is 4 s but only 0.1 s of it counts: 1140 * 0.1 is 114, and with the 8 kept that makes
  // 122 points, or 10 whole ticks.
  EXPECT_EQ(sent[2].second.vertical, (8 + 114) / 12);
  int frames = 0;
  // The frame limit keeps the test from hanging if the coast never slows down enough to stop.
  for (double t = 5.0; scroll.isCoasting() && frames < 1000; ++frames) {
    t += 1.0 / 60;
    fire(t, t + 1.0 / 60);
  }
  EXPECT_LT(frames, 1000);
  EXPECT_LT(std::hypot(scroll.motion().velocity.width, scroll.motion().velocity.height), CoastingScroll::kStopSpeed);
  // The link is released with the end of the coast, so no frames are asked for while nothing
  // moves.
  EXPECT_FALSE(alive);

  // A touch stops a coast and says so.
  scroll.scroll(G::ScrollPhase(G::Scroll::Began{{5, 5}, {0, 0}}));
  scroll.scroll(G::ScrollPhase(G::Scroll::Ended{{0, 0}, {0, 600}}));
  EXPECT_TRUE(scroll.isCoasting());
  EXPECT_TRUE(scroll.touchDown({1, 1}));
  EXPECT_FALSE(scroll.isCoasting());
  // The second touch finds nothing to stop, so it is free to count as a tap.
  EXPECT_FALSE(scroll.touchDown({1, 1}));
  // Slow lift-offs do not coast.
  scroll.scroll(G::ScrollPhase(G::Scroll::Ended{{0, 0}, {0, 9}}));
  // A speed of 9 is 18 points a second at scale 2, too slow to start a coast.
  EXPECT_FALSE(scroll.isCoasting());
  // A maximum of 0 ticks is refused, as in the accumulator's own make, so no object comes back.
  EXPECT_FALSE(CoastingScroll::make(0, nullptr, nullptr, nullptr));
}

}  // namespace
