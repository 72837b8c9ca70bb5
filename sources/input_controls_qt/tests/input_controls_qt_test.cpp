/*
 * Checks the Qt adapters with real widgets and events: keys and their repeats, touch-screen
 * gestures, wheel input with frame rates, and the display link. Time comes from a manual clock
 * that the fixture installs, so delays are exact and nothing waits. Moving the clock also pumps
 * the main thread, which lets due work run before the next check. Events arrive through Qt's
 * delivery, by a direct call to the filter, or as plain arguments to the conversion.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPointingDevice>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>
#include <memory>
#include <vector>

#include "dependencies/clock.hpp"
#include "input_controls_qt/hardware_key_input.hpp"
#include "input_controls_qt/screen_display_link.hpp"
#include "input_controls_qt/touch_input.hpp"
#include "input_controls_qt/wheel_input.hpp"
#include "runtime/clock.hpp"
#include "ui_runtime/test_pump.hpp"
#include "ui_test_support/application.hpp"

namespace {

using namespace std::chrono_literals;
using input_controls::HardwareKeyCapture;
using Phase = HardwareKeyCapture::Phase;
using G = input_controls::DesktopTouchGestures;

class QtInputTest : public ::testing::Test {
 protected:
  // The clock is declared before the scope that installs it, so it exists first and goes last. The
  // application has to exist before a test creates its widget.
  QtInputTest() : scoped_(clock_) { ui_test_support::application(); }
  // The clock jumps the whole way before any work runs, so a callback reads the time at the end of
  // the jump.
  void advance(runtime::Duration d) {
    clock_.advance(d);
    ui_runtime::pump_until_idle();
  }
  runtime::ManualClock clock_;
  runtime::ScopedClock scoped_;
};

// A key event as X11 reports it: the evdev code plus 8.
QKeyEvent key(QEvent::Type type, int qtKey, quint32 evdev, const QString& text, bool autoRepeat = false) {
  return QKeyEvent(type, qtKey, Qt::NoModifier, evdev + 8, 0, 0, text, autoRepeat);
}

TEST_F(QtInputTest, KeysRepeatOnTheClockAndStopOnFocusOut) {
  QWidget view;
  std::vector<HardwareKeyCapture> sent;
  std::vector<double> at;
  const auto start = clock_.now();
  // Half a second of delay, then 20 repeats a second, which puts them 0.05 s apart.
  input_controls_qt::HardwareKeyInput input(&view, {0.5, 20}, [&](const HardwareKeyCapture& c) {
    sent.push_back(c);
    at.push_back(std::chrono::duration<double>(clock_.now() - start).count());
  });
  auto press = key(QEvent::KeyPress, Qt::Key_A, 30, "a");
  QApplication::sendEvent(&view, &press);
  ui_runtime::pump_until_idle();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].phase, Phase::Began);
  EXPECT_EQ(sent[0].hidUsage, 0x04);  // evdev KEY_A
  EXPECT_EQ(sent[0].characters, "a");
  // Qt's own repeats are dropped.
  auto qtRepeat = key(QEvent::KeyPress, Qt::Key_A, 30, "a", true);
  QApplication::sendEvent(&view, &qtRepeat);
  // Steps of 10 ms let each repeat record its own time; a single jump would stamp them all alike.
  // The 0.62 s in total cover the repeats at 0.5, 0.55 and 0.6 but not the one at 0.65, making
  // four captures with the first press.
  for (int i = 0; i < 62; ++i) advance(10ms);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].phase, Phase::Repeated);
  EXPECT_NEAR(at[1], 0.5, 1e-9);
  EXPECT_NEAR(at[2], 0.55, 1e-9);
  EXPECT_NEAR(at[3], 0.6, 1e-9);

  QFocusEvent out(QEvent::FocusOut);
  // Losing focus must send the held key up at once, and the second that follows must bring no more
  // repeats.
  QApplication::sendEvent(&view, &out);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4].phase, Phase::Ended);
  advance(1s);
  EXPECT_EQ(sent.size(), 5u);

  // A key without a usage is left to the view.
  auto unknown = key(QEvent::KeyPress, Qt::Key_unknown, 0x2ff, "");
  // Calls the filter directly to see its answer: false means the event goes on to the view.
  EXPECT_FALSE(input.eventFilter(&view, &unknown));
  // A release ends the repeat.
  QApplication::sendEvent(&view, &press);
  auto release = key(QEvent::KeyRelease, Qt::Key_A, 30, "a");
  QApplication::sendEvent(&view, &release);
  advance(1s);
  EXPECT_EQ(sent.back().phase, Phase::Ended);
  // The five captures from before plus one press and one release. The unknown key added nothing,
  // and no repeat came in the second after the release.
  EXPECT_EQ(sent.size(), 7u);
}

TEST_F(QtInputTest, TouchScreenTouchesBecomeGestures) {
  QWidget view;
  view.resize(200, 200);
  view.show();
  G gestures;
  std::vector<G::Event> events;
  gestures.send = [&](const G::Event& e) { events.push_back(e); };
  input_controls_qt::TouchInput input(&view, gestures);
  // The test owns the devices QTest makes.
  std::unique_ptr<QPointingDevice> screenDevice(QTest::createTouchDevice(QInputDevice::DeviceType::TouchScreen));
  std::unique_ptr<QPointingDevice> padDevice(QTest::createTouchDevice(QInputDevice::DeviceType::TouchPad));
  auto* screen = screenDevice.get();
  auto* pad = padDevice.get();

  // The touch event is sent when this temporary object is destroyed at the end of the statement,
  // so the gestures have it before the clock moves.
  QTest::touchEvent(&view, screen).press(0, QPoint(10, 10));
  advance(100ms);
  QTest::touchEvent(&view, screen).release(0, QPoint(12, 10));
  // 100 ms is shorter than the hold, so this is a tap, reported where the finger lifted.
  EXPECT_EQ(events, (std::vector<G::Event>{G::Tap{{12, 10}}}));

  // Held: the hold begins at 0.325 s on its own, the menu press at 0.725 s.
  events.clear();
  advance(1s);
  QTest::touchEvent(&view, screen).press(1, QPoint(50, 50));
  // 324 + 1 + 400 = 725 ms: one step short of the hold, the hold itself, then the menu press. Only
  // the wake task can cause these changes, as no touch event arrives in between.
  advance(324ms);
  EXPECT_TRUE(gestures.hold().isIdle());
  advance(1ms);
  EXPECT_FALSE(gestures.hold().isIdle());
  advance(400ms);
  // The start of the hold sends nothing, so the secondary press is the only event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<input_controls::TouchHold::Event>(events[0]).kind,
            input_controls::TouchHold::Event::Case::SecondaryPressed);
  QTest::touchEvent(&view, screen).release(1, QPoint(50, 50));
  EXPECT_TRUE(gestures.hold().isIdle());

  // A touchpad's touches are not the view's gestures.
  events.clear();
  QTest::touchEvent(&view, pad).press(2, QPoint(10, 10));
  QTest::touchEvent(&view, pad).release(2, QPoint(10, 10));
  EXPECT_TRUE(events.empty());
}

TEST_F(QtInputTest, WheelEventsAndFrameRates) {
  // A plain wheel: no pixel delta, no phase, and an angle of -240, two notches of 120 downward,
  // hence -2 ticks.
  QWheelEvent wheel(QPointF(1, 1), QPointF(1, 1), QPoint(0, 0), QPoint(0, -240), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  input_controls::DesktopScrollNormalizer normalizer;
  EXPECT_EQ(normalizer.ticks(input_controls_qt::scrollInput(wheel)), (input_controls::ScrollWheelTicks{0, -2}));
  // A touchpad: only pixels and a scroll phase. Its 30 points come out as 2 ticks from the same
  // normalizer.
  QWheelEvent pad(QPointF(1, 1), QPointF(1, 1), QPoint(0, 30), QPoint(0, 0), Qt::NoButton, Qt::NoModifier,
                  Qt::ScrollUpdate, false);
  auto input = input_controls_qt::scrollInput(pad);
  EXPECT_TRUE(input.hasScrollPhase);
  EXPECT_EQ(normalizer.ticks(input), (input_controls::ScrollWheelTicks{0, 2}));

  EXPECT_EQ(input_controls_qt::frameRate(0), 60);
  // Rates that make no sense become 60, not the lower limit of 30; real rates outside the range
  // are moved to its nearer end.
  EXPECT_EQ(input_controls_qt::frameRate(-1), 60);
  EXPECT_EQ(input_controls_qt::frameRate(std::numeric_limits<double>::quiet_NaN()), 60);
  EXPECT_EQ(input_controls_qt::frameRate(10), 30);
  EXPECT_EQ(input_controls_qt::frameRate(144), 144);
  EXPECT_EQ(input_controls_qt::frameRate(500), 240);

  QWidget view;
  // The link factory keeps a pointer to the view, so the view is declared first and outlives the
  // clock.
  input_controls::DisplayLinkClock clock(input_controls_qt::screenDisplayLink(&view));
  std::vector<double> intervals;
  clock.tick = [&](double i) { intervals.push_back(i); };
  ASSERT_TRUE(clock.start());
  // Worked out the same way as in the factory, so the test holds whatever rate the platform's
  // screen reports.
  const double period = 1.0 / input_controls_qt::frameRate(view.screen() ? view.screen()->refreshRate() : 0);
  advance(std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(period)));
  ASSERT_EQ(intervals.size(), 1u);
  // The tolerance allows for the period being cut to the clock's whole units.
  EXPECT_NEAR(intervals[0], period, 1e-6);
  clock.stop();
  // Many periods pass here, so a link still running after stop would show up as extra ticks.
  advance(1s);
  EXPECT_EQ(intervals.size(), 1u);
}

}  // namespace
