/*
 * Checks the touch handling of a remote desktop at two levels: the hold alone, which turns a
 * resting finger into a click, a drag or a secondary press, and the full gestures, which sort
 * fingers into taps, holds, scrolls, pans and pinches. The hold is driven by direct calls and
 * returns its events. The gestures get touches with an explicit time and report through a send
 * callback. They have no timer of their own here: a deadline takes effect when a test calls
 * advance.
 */
#include <gtest/gtest.h>

#include <vector>

#include "input_controls/touch_gestures.hpp"

namespace {

using namespace input_controls;
using namespace std::chrono_literals;
using Case = TouchHold::Event::Case;
using E = TouchHold::Event;
using G = DesktopTouchGestures;

TEST(TouchHoldTest, Transitions) {
  struct Step {
    const char* what;
    std::function<TouchHold::Events(TouchHold&)> op;
    TouchHold::Events expected;
  };
  // Builds a hold whose finger is down at start and now at last, dropping the events of both
  // calls. Each use keeps last within 10 points of start, so the hold is still resting.
  auto resting = [](Point start, Point last) {
    TouchHold h;
    h.begin(start);
    h.move(last);
    return h;
  };
  // The first two rows sit on either side of the limit: {6, 8} is exactly 10 points away (36 + 64
  // = 100) and still rests, while {6, 8.01} is about 10.008 away and drags. The drag is reported
  // as beginning at the start point and then moving to the finger, so the remote pointer picks up
  // what was first touched.
  struct Row {
    const char* name;
    TouchHold hold;
    std::function<TouchHold::Events(TouchHold&)> op;
    TouchHold::Events expected;
    bool idleAfter;
  } rows[] = {
      {"exactly 10 points still rests", resting({0, 0}, {0, 0}), [](TouchHold& h) { return h.move({6, 8}); }, {},
       false},
      {"beyond 10 points drags", resting({0, 0}, {0, 0}), [](TouchHold& h) { return h.move({6, 8.01}); },
       {{Case::DragBegan, {0, 0}}, {Case::DragMoved, {6, 8.01}}}, false},
      {"lifting while resting clicks at the start", resting({1, 1}, {4, 4}),
       [](TouchHold& h) { return h.end({5, 5}); }, {{Case::Click, {1, 1}}}, true},
      {"the secondary press is at the start", resting({1, 1}, {3, 3}),
       [](TouchHold& h) { return h.pressSecondary(); }, {{Case::SecondaryPressed, {1, 1}}}, false},
      {"cancel while resting", resting({1, 1}, {3, 3}), [](TouchHold& h) { return h.cancel(); }, {}, true},
      {"end while idle", TouchHold{}, [](TouchHold& h) { return h.end({1, 1}); }, {}, true},
      {"move while idle", TouchHold{}, [](TouchHold& h) { return h.move({50, 50}); }, {}, true},
  };
  for (auto& r : rows) {
    // The operation changes the row's own hold, so the idle check has to follow it.
    EXPECT_EQ(r.op(r.hold), r.expected) << r.name;
    EXPECT_EQ(r.hold.isIdle(), r.idleAfter) << r.name;
  }

  TouchHold h = resting({1, 1}, {3, 3});
  h.pressSecondary();
  EXPECT_EQ(h.move({4, 4}), (TouchHold::Events{{Case::SecondaryMoved, {4, 4}}}));
  // cancel takes no point, so the release is reported at the last known position. A pressed
  // secondary button is let go even when the touch is taken away.
  EXPECT_EQ(h.cancel(), (TouchHold::Events{{Case::SecondaryReleased, {4, 4}}}));

  h = resting({0, 0}, {0, 0});
  h.move({20, 0});
  EXPECT_EQ(h.pressSecondary(), TouchHold::Events{});  // dragging stays dragging
  // A second begin during a drag is ignored: the cancel below still ends the first drag, at its
  // last point.
  EXPECT_EQ(h.begin({9, 9}), TouchHold::Events{});
  EXPECT_EQ(h.cancel(), (TouchHold::Events{{Case::DragEnded, {20, 0}}}));
}

// Drives the gestures with a hand-set time and collects what they send. The time stays put between
// calls to at, so touches in a row share one instant.
class TouchGesturesTest : public ::testing::Test {
 protected:
  TouchGesturesTest() {
    gestures.send = [this](const G::Event& e) { events.push_back(e); };
  }
  // Counts from t0, not from the previous step: 1325 ms after a touch at 1 s is 325 ms of holding.
  void at(runtime::Duration t) { now = t0 + t; }
  void down(std::int64_t id, Point p) { gestures.touches({{id, G::Phase::Began, p}}, now); }
  void move(std::int64_t id, Point p) { gestures.touches({{id, G::Phase::Moved, p}}, now); }
  void up(std::int64_t id, Point p) { gestures.touches({{id, G::Phase::Ended, p}}, now); }
  // Plays the part of the wake-up timer: advances only if a deadline has been reached, and at most
  // once per call, so a test steps to each deadline in turn.
  void wait_until(runtime::Duration t) {
    at(t);
    if (auto d = gestures.nextDeadline(); d && *d <= now) gestures.advance(now);
  }

  G gestures;
  std::vector<G::Event> events;
  runtime::Instant t0{std::chrono::seconds(100)};
  runtime::Instant now = t0;
};

TEST_F(TouchGesturesTest, TapVersusLongPress) {
  down(1, {10, 10});
  at(200ms);
  // Moves by (4, 3), which is 5 points, so the touch can still be a tap. The tap is reported where
  // the finger lifts, not where it landed.
  move(1, {14, 13});
  at(300ms);
  up(1, {14, 13});
  EXPECT_EQ(events, (std::vector<G::Event>{G::Tap{{14, 13}}}));

  events.clear();
  at(1s);
  down(2, {10, 10});
  // A resting finger becomes a hold 325 ms after it lands; the two waits below test one
  // millisecond before that and the exact moment.
  EXPECT_EQ(gestures.nextDeadline(), t0 + 1325ms);
  wait_until(1324ms);
  EXPECT_TRUE(gestures.hold().isIdle());
  wait_until(1325ms);  // the hold begins: no event until it ends
  EXPECT_FALSE(gestures.hold().isIdle());
  at(1400ms);
  // Lifted 400 ms after landing: past the hold but before the secondary press. The click goes to
  // the start point {10, 10}, although the finger lifts at {12, 10}.
  up(2, {12, 10});
  EXPECT_EQ(events, (std::vector<G::Event>{E{Case::Click, {10, 10}}}));  // a long press clicks, never taps
}

TEST_F(TouchGesturesTest, HoldDragsAndTheLongerPressIsSecondary) {
  down(1, {0, 0});
  wait_until(325ms);
  at(400ms);
  // The hold has already begun, so 20 points of movement drag instead of scrolling.
  move(1, {0, 20});
  at(500ms);
  up(1, {0, 30});
  EXPECT_EQ(events, (std::vector<G::Event>{E{Case::DragBegan, {0, 0}}, E{Case::DragMoved, {0, 20}},
                                           E{Case::DragEnded, {0, 30}}}));
  events.clear();
  at(1s);
  down(2, {5, 5});
  wait_until(1325ms);
  // Once the hold has begun, the next deadline is the secondary press, 400 ms later and 725 ms
  // after the finger landed.
  EXPECT_EQ(gestures.nextDeadline(), t0 + 1725ms);
  wait_until(1725ms);
  move(2, {6, 6});
  up(2, {7, 7});
  EXPECT_EQ(events, (std::vector<G::Event>{E{Case::SecondaryPressed, {5, 5}}, E{Case::SecondaryMoved, {6, 6}},
                                           E{Case::SecondaryReleased, {7, 7}}}));
}

TEST_F(TouchGesturesTest, ScrollBeginsBeyondTenPoints) {
  down(1, {0, 0});
  at(10ms);
  // Exactly 10 points is not yet a scroll; the next move, to 12, starts it.
  move(1, {0, 10});
  EXPECT_TRUE(events.empty());
  at(20ms);
  move(1, {0, 12});
  at(30ms);
  move(1, {0, 16});
  at(40ms);
  up(1, {0, 18});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], G::Event(G::ScrollPhase(G::Scroll::Began{{0, 12}, {0, 12}})));
  // Changes are steps since the previous event, not totals: 16 - 12 = 4 here, and 18 - 16 = 2 when
  // the finger lifts.
  EXPECT_EQ(events[1], G::Event(G::ScrollPhase(G::Scroll::Changed{{0, 4}})));
  const auto& ended = std::get<G::Scroll::Ended>(std::get<G::ScrollPhase>(events[2]));
  EXPECT_EQ(ended.translation, (Size{0, 2}));
  // The speed comes from the last move, 4 / 0.01 s = 400. Lifting 2 points further on does not
  // lower it to 200.
  EXPECT_NEAR(ended.velocity.height, 400, 1e-6);  // 4 points in 10 ms, y downward
  EXPECT_FALSE(gestures.nextDeadline());  // a scrolling finger never holds
}

TEST_F(TouchGesturesTest, TwoFingers) {
  // A two-finger tap at the middle of the two.
  down(1, {0, 0});
  down(2, {20, 0});
  at(100ms);
  up(1, {0, 0});
  up(2, {20, 0});
  EXPECT_EQ(events, (std::vector<G::Event>{G::SecondaryTap{{10, 0}}}));

  // Pinch and pan together; the scales multiply to 1 + the magnification.
  events.clear();
  at(1s);
  down(3, {0, 0});
  down(4, {100, 0});
  move(4, {120, 0});  // spread 120: magnification 0.2, centroid moved 10 (not yet a pan)
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<G::Zoom>(events[0]).scale, 1.2);
  move(4, {150, 0});  // the centroid is now 25 from its start; 1.5 / 1.2 = 1.25
  ASSERT_EQ(events.size(), 3u);
  // The first pan carries the full 25 points from the start, including the 10 held back earlier,
  // whereas a zoom carries only the factor since the last zoom.
  EXPECT_EQ(events[1], G::Event(G::Pan{{25, 0}}));
  EXPECT_NEAR(std::get<G::Zoom>(events[2]).scale, 1.25, 1e-12);
  move(3, {-1e-9, 0});
  up(3, {0, 0});
  up(4, {150, 0});
  // Fingers that have pinched or panned must not count as a two-finger tap when they lift.
  for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<G::SecondaryTap>(e));
}

TEST_F(TouchGesturesTest, PinchToNothingSendsNothing) {
  down(1, {0, 0});
  down(2, {100, 0});
  // Both fingers meet at the middle (no pan): magnification -1, scale 0.
  gestures.touches({{1, G::Phase::Moved, {50, 0}}, {2, G::Phase::Moved, {50, 0}}}, now);
  // After -1 the scale is infinite.
  gestures.touches({{1, G::Phase::Moved, {25, 0}}, {2, G::Phase::Moved, {75, 0}}}, now);
  // The spread goes 100, 0, 50. The first step gives the factor 0 / 1, the second 0.5 / 0, and
  // neither can be applied as a zoom, so both are dropped. Each pair moves in one batch, which
  // keeps the centroid at 50 and rules out a pan.
  EXPECT_TRUE(events.empty());
}

TEST_F(TouchGesturesTest, TheTouchThatStoppedACoastDoesNotTap) {
  int asked = 0;
  bool coasting = true;
  // Answers true only to the first question, as asking also stops the coast. The touch must
  // therefore be remembered as the stopping one even though the later answers are false.
  gestures.stopsCoasting = [&] {
    ++asked;
    bool was = coasting;
    coasting = false;
    return was;
  };
  down(1, {5, 5});
  EXPECT_EQ(asked, 7);  // once per recognizer
  EXPECT_EQ(gestures.coastStoppingTouch(), 1);
  up(1, {5, 5});
  EXPECT_TRUE(events.empty());
  at(1s);
  // A new touch asks again, gets false, and taps as usual.
  down(2, {5, 5});
  EXPECT_FALSE(gestures.coastStoppingTouch());
  up(2, {5, 5});
  EXPECT_EQ(events, (std::vector<G::Event>{G::Tap{{5, 5}}}));
}

TEST(DesktopTouchGesturesTest, WhoRecognizesTogether) {
  using R = G::Recognizer;
  // One finger feeds both: the hold begins at 325 ms and the menu press follows at 725 ms, so
  // neither may shut the other out. The answer must not depend on the order of the arguments.
  EXPECT_TRUE(G::simultaneous(R::HoldPress, R::MenuPress));
  EXPECT_TRUE(G::simultaneous(R::MenuPress, R::HoldPress));
  EXPECT_TRUE(G::simultaneous(R::ViewPan, R::Pinch));
  EXPECT_FALSE(G::simultaneous(R::Tap, R::SecondaryTap));
  EXPECT_FALSE(G::simultaneous(R::ScrollPan, R::ViewPan));
  EXPECT_FALSE(G::simultaneous(R::HoldPress, R::ScrollPan));
}

}  // namespace
