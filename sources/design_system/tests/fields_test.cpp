// The animated fields and the reveal mask: argument tables of the connecting
// field and the signal field, frames on the manual clock, and the mask's radii
// and alpha.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

#include "design_system/connecting_field.hpp"
#include "design_system/connecting_field_model.hpp"
#include "design_system/environment.hpp"
#include "design_system/reveal_mask.hpp"
#include "design_system/signal_field.hpp"
#include "runtime/clock.hpp"
#include "ui_runtime/frame_ticker.hpp"
#include "ui_runtime/test_pump.hpp"
#include "ui_test_support/application.hpp"
#include "clocked_widget_test.hpp"

namespace {

using namespace design_system;
using namespace std::chrono_literals;
using Model = ConnectingFieldModel;

const runtime::WallTime start(std::chrono::seconds(1'700'000'000));

// Lets a test write 1.1 where the model takes a wall time; the model answers in seconds since
// `start`, so at(1.2) comes back as 1.2.
runtime::WallTime at(double seconds) {
  return start + std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(seconds));
}

// What the touch and wave arguments hold while there is no touch or wave to describe.
ShaderArgument zeros() {
  return ShaderArgument::quadruple(0, 0, 0, 0);
}

TEST(ConnectingField, UnderReduceMotionEverythingIsShownAndGesturesChangeNothing) {
  // Progress 0 lies under the floor, so the level at the fixed time of 4 s is the floor itself, 4
  // / 12 = 1/3. That time is late enough for the title and both fades to be complete.
  Model m(0.0, start, 0.0f);
  const double t = m.draw_time(std::nullopt);
  EXPECT_EQ(t, 4.0);
  EXPECT_EQ(Model::title_reveal(t), 1.0);
  EXPECT_EQ(Model::title_offset(t), 0.0);
  EXPECT_DOUBLE_EQ(m.level(t), 1.0 / 3.0) << "the floor t / 12";
  const auto a = m.arguments(QSizeF(300, 200), t);
  EXPECT_EQ(a[5], ShaderArgument::scalar(1.0f)) << "fade-in complete";
  EXPECT_EQ(a[6], ShaderArgument::scalar(1.0f)) << "brightness complete";
  // The last argument stands for Reduce Motion: with it set, a landing and a release leave no
  // landing time and no wave behind.
  m.drag_changed(QPointF(10, 10), at(1), true);
  m.drag_ended(QPointF(10, 10), at(1.1), true);
  EXPECT_FALSE(m.touch().landed_at);
  EXPECT_TRUE(m.touch().waves.empty());
}

TEST(ConnectingField, ArgumentsBeforeAnyTouchAndTheirKinds) {
  Model m(0.25, start, 2.0f);
  const auto a = m.arguments(QSizeF(320, 240), 40.0);
  EXPECT_EQ(a[0], ShaderArgument::pair(320, 240));
  EXPECT_EQ(a[1], ShaderArgument::scalar(40));
  // The product is 1.4; the model's last constructor value shifts it to 3.4, which wraps round to
  // 0.4.
  EXPECT_FLOAT_EQ(a[2].x(), 0.4f) << "(40 × 0.035 + 2) modulo 3";
  EXPECT_EQ(a[2].kind, ShaderArgument::Kind::Scalar);
  // At t = 40 the floor is 0.55 and the progress 0.25 lies under it.
  EXPECT_FLOAT_EQ(a[3].x(), static_cast<float>(0.55 * 0.45 + 0.5));
  // Both this argument and the one before it are linear in the level shown, giving 1.1375 and
  // 0.7475 for 0.55. Taking the raw progress of 0.25 would give 0.7625 and 0.6125 instead, so the
  // two checks also prove that the floor was applied.
  EXPECT_FLOAT_EQ(a[4].x(), static_cast<float>(0.55 * 1.25 + 0.45));
  // Index 7 describes the touch and 8 to 13 the six waves. Empty slots are filled with zeros and
  // not left out, so the positions of the arguments do not shift.
  for (std::size_t i = 7; i < 14; ++i) EXPECT_EQ(a[i], zeros()) << "argument " << i + 1;

  // Early on: the fades under way.
  const auto early = m.arguments(QSizeF(320, 240), 0.75);
  // The fade-in is half done at 0.75 s, and the cubic ease-out turns that into 1 − 0.5³ = 0.875.
  // Brightness starts from 0.35 and takes 2.2 s, so it has come to about 0.81 by then.
  EXPECT_FLOAT_EQ(early[5].x(), static_cast<float>(1 - std::pow(1 - 0.5, 3)));
  EXPECT_FLOAT_EQ(early[6].x(), static_cast<float>(0.35 + 0.65 * (1 - std::pow(1 - 0.75 / 2.2, 3))));
}

TEST(ConnectingField, TapsAndDragsSowWaves) {
  struct Case {
    const char* what;
    QPointF end;
    float strength;
  };
  // A stroke that ends 12 points from its start is a drag; 11.9 is a tap.
  for (const Case& c : {Case{"11.9 away", QPointF(111.9, 50), 1.0f}, Case{"12 away", QPointF(112, 50), 0.4f},
                        Case{"in place", QPointF(100, 50), 1.0f}}) {
    // A new model for each case, so that the single wave counted below comes from this release.
    // The distance is taken from the landing point at x = 100: a tap sends a wave of strength 1, a
    // drag one of 0.4.
    Model m(0, start, 0);
    m.drag_changed(QPointF(100, 50), at(1), false);
    EXPECT_TRUE(m.touch().waves.empty()) << "landing sends nothing";
    m.drag_ended(c.end, at(1.2), false);
    ASSERT_EQ(m.touch().waves.size(), 1u) << c.what;
    EXPECT_EQ(m.touch().waves[0].strength, c.strength) << c.what;
    EXPECT_DOUBLE_EQ(m.touch().lifted_at, 1.2);
  }

  // While the finger is down, a wave is sown once the point is more than 44 from the landing. The
  // distance is not counted from the previous event: the step from 44 to 44.01 is tiny, yet it
  // sows.
  Model m(0, start, 0);
  m.drag_changed(QPointF(0, 0), at(1), false);
  m.drag_changed(QPointF(44, 0), at(1.1), false);
  EXPECT_TRUE(m.touch().waves.empty()) << "exactly 44 sows nothing";
  m.drag_changed(QPointF(44.01, 0), at(1.2), false);
  ASSERT_EQ(m.touch().waves.size(), 1u);
  EXPECT_EQ(m.touch().waves[0].point, QPointF(44.01, 0));
  EXPECT_NEAR(m.touch().waves[0].sent_at, 1.2, 1e-9);
  EXPECT_EQ(m.touch().waves[0].strength, 0.4f);
  EXPECT_EQ(m.touch().last_sown, QPointF(44.01, 0));
  const auto a = m.arguments(QSizeF(100, 100), 1.3);
  // The touch argument pairs the latest point, not the landing point, with the time of the
  // landing. Its last component stays 0 until the finger lifts.
  EXPECT_EQ(a[7], ShaderArgument::quadruple(44.01f, 0, 1, 0)) << "landed at t = 1, still down";

  // Seven waves: the oldest goes.
  Model taps(0, start, 0);
  // The releases come at 0.1, 1.1 and so on up to 6.1. Six waves are kept, so the one of 0.1 drops
  // out and 1.1 becomes the front.
  for (int i = 0; i < 7; ++i) {
    taps.drag_changed(QPointF(i, i), at(i), false);
    taps.drag_ended(QPointF(i, i), at(i + 0.1), false);
  }
  ASSERT_EQ(taps.touch().waves.size(), 6u);
  EXPECT_DOUBLE_EQ(taps.touch().waves.front().sent_at, 1.1);
  EXPECT_DOUBLE_EQ(taps.touch().waves.back().sent_at, 6.1);
  const auto w = taps.arguments(QSizeF(100, 100), 7);
  for (std::size_t i = 0; i < 6; ++i) {
    // Waves fill the slots from the oldest on, each as x, y, time sent and strength: slot 8 holds
    // (1, 1, 1.1, 1) and slot 13 holds (6, 6, 6.1, 1).
    EXPECT_EQ(w[8 + i], ShaderArgument::quadruple(static_cast<float>(i + 1), static_cast<float>(i + 1),
                                                  static_cast<float>(i + 1.1), 1.0f));
  }
}

TEST(ConnectingField, LevelFollowsProgressWithoutJumps) {
  struct Case {
    const char* what;
    double progress;
    double t;
    double level;
  };
  // The level is the larger of the progress, capped at 1, and the floor. At t = 3 the floor is 3 /
  // 12 = 0.25, which beats 0.1 but not 0.8; at t = 30 it would be 2.5 without its cap.
  const Case cases[] = {
      {"above 1 shows as 1", 1.7, 1, 1.0},
      {"below the floor shows the floor", 0.1, 3, 0.25},
      {"the floor stops at 0.55", 0.1, 30, 0.55},
      {"above the floor", 0.8, 3, 0.8},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(Model(c.progress, start, 0).level(c.t), c.level) << c.what;

  // A change of progress is eased over 0.8 s, here from 1.0 to 1.8. Half way, the level is 0.2 +
  // 0.5 × (0.8 − 0.2) = 0.5.
  Model m(0.2, start, 0);
  m.set_progress(0.8, at(1.0));
  EXPECT_DOUBLE_EQ(m.stage_level(1.0), 0.2);
  EXPECT_DOUBLE_EQ(m.stage_level(1.4), 0.5) << "half way, eased: 0.5² × (3 − 1) = 0.5";
  EXPECT_DOUBLE_EQ(m.stage_level(1.8), 0.8);
  // A new change half way starts where the level is then.
  m.set_progress(0.3, at(1.4));
  EXPECT_NEAR(m.stage().from, 0.5, 1e-9);
  EXPECT_EQ(m.stage().to, 0.3);
  EXPECT_NEAR(*m.stage().changed_at, 1.4, 1e-9);
  EXPECT_NEAR(m.stage_level(1.4), 0.5, 1e-9);
  EXPECT_NEAR(m.stage_level(2.2), 0.3, 1e-9);
}

TEST(ConnectingField, TitleRisesWhileItFadesIn) {
  struct Case {
    double t, reveal, offset;
  };
  // The reveal runs from 0.7 s to 1.3 s with a cubic ease-out. At 1.0 s it is half way: 1 − 0.5³ =
  // 0.875, and the offset is what remains of 6 points, 6 × 0.125 = 0.75.
  for (const Case& c : {Case{0.0, 0, 6}, Case{0.7, 0, 6}, Case{1.0, 0.875, 0.75}, Case{1.3, 1, 0}, Case{5, 1, 0}}) {
    EXPECT_NEAR(Model::title_reveal(c.t), c.reveal, 1e-12) << c.t;
    EXPECT_NEAR(Model::title_offset(c.t), c.offset, 1e-12) << c.t;
  }
}

class FieldViewTest : public design_system_tests::ClockedWidgetTest {
 protected:
  // The clock begins at `start`, so that the times of a view read as whole seconds from zero.
  FieldViewTest() : ClockedWidgetTest(start) {}
  /// Moves time by `d` and runs one frame, without pumping.
  void tick(runtime::Duration d) {
    // The event loop is left alone here, since the ticker's own timer might add frames there and
    // upset the counts.
    clock_.advance(d);
    ui_runtime::FrameTicker::instance().tick();
  }
};

TEST_F(FieldViewTest, ConnectingFieldDrawsAtMost120FramesASecond) {
  ConnectingFieldView view("Connecting to workstation", 0.2, nullptr, 1.0f);
  view.set_progress(0.4);  // before it is shown: still its first value
  view.resize(200, 120);
  view.show();
  ui_runtime::pump_until_idle();
  ASSERT_TRUE(view.animating());
  ASSERT_TRUE(view.model());
  // No change time is recorded, so the field opens at 0.4 and does not ease up from the 0.2 it was
  // built with.
  EXPECT_FALSE(view.model()->stage().changed_at);
  EXPECT_EQ(view.model()->progress(), 0.4);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(&view)->text(QAccessible::Name), "Connecting to workstation");

  // One second in steps of 1 ms. A gap of 1/120 s is 8.33 ms, which takes nine such steps when
  // counted from the last frame, so about 111 frames are drawn; the lower bound leaves room for
  // this.
  for (int i = 0; i < 1000; ++i) tick(1ms);
  EXPECT_LE(view.frames(), 120u);
  EXPECT_GE(view.frames(), 110u);
  EXPECT_NEAR(view.time(), 1.0, 0.0084) << "the last frame came less than 1/120 s ago";

  // A click is a tap: one full wave at its release.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(50, 40), QPointF(50, 40), Qt::LeftButton, Qt::LeftButton, {});
  // Released 2 points from the press, well inside the 12 points that would make it a drag.
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(52, 40), QPointF(52, 40), Qt::LeftButton, Qt::NoButton, {});
  QApplication::sendEvent(&view, &press);
  QApplication::sendEvent(&view, &release);
  ASSERT_EQ(view.model()->touch().waves.size(), 1u);
  EXPECT_EQ(view.model()->touch().waves[0].strength, 1.0f);

  view.set_progress(0.9);
  // The change is stamped with the clock's time, exactly 1 s, and not with the time of the last
  // frame, which may lie up to 8.33 ms earlier.
  EXPECT_EQ(view.model()->stage().changed_at, 1.0);

  view.hide();
  EXPECT_FALSE(view.animating());
}

TEST_F(FieldViewTest, ConnectingFieldUnderReduceMotionStaysStill) {
  ConnectingFieldView view("Connecting", 0.0, nullptr, 0.0f);
  // Set before the view is shown, so that no frame can be drawn ahead of it.
  force_reduce_motion(&view, true);
  view.resize(100, 100);
  view.show();
  ui_runtime::pump_until_idle();
  EXPECT_FALSE(view.animating());
  for (int i = 0; i < 50; ++i) tick(10ms);
  EXPECT_EQ(view.frames(), 0u);
  // The same fixed time that the model's draw_time gives when it gets no time.
  EXPECT_EQ(view.time(), 4.0);
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, {});
  QApplication::sendEvent(&view, &press);
  EXPECT_FALSE(view.model()->touch().landed_at) << "gestures are ignored";
  // Motion starts again on a view that is already visible, without another show.
  force_reduce_motion(&view, false);
  EXPECT_TRUE(view.animating());
}

TEST(SignalField, PhasesStillTimesAndArguments) {
  EXPECT_EQ(signal_field_phase(0), SignalFieldPhase::Connect);
  EXPECT_EQ(signal_field_phase(1), SignalFieldPhase::Work);
  EXPECT_EQ(signal_field_phase(3), SignalFieldPhase::Mac);
  // The lookup matches exact values. A value on the way between two phases, such as 0.5, has no
  // phase, and neither has 2, though it lies between Work and Mac.
  EXPECT_FALSE(signal_field_phase(0.5f));
  EXPECT_FALSE(signal_field_phase(4));
  EXPECT_FALSE(signal_field_phase(2));
  EXPECT_FLOAT_EQ(signal_field_still_time(0), 0.8f);
  EXPECT_FLOAT_EQ(signal_field_still_time(1), 1.6f);
  EXPECT_FLOAT_EQ(signal_field_still_time(3), 3.2f);

  SignalFieldInputs in{true, QColor(0, 0, 0), QColor(255, 0, 0), 0.7f, 1.0f, 2.0f, 0.05};
  // The arguments do not follow the order of the inputs: 1.0 comes before 0.7, and red before
  // black. The first flag and the frame interval of 0.05 are not passed on.
  const auto a = signal_field_arguments(QSizeF(64, 32), 2.5, in);
  const std::array<ShaderArgument, 7> expected{ShaderArgument::pair(64, 32), ShaderArgument::scalar(2.5f),
                                               ShaderArgument::scalar(1.0f),  ShaderArgument::scalar(0.7f),
                                               ShaderArgument::scalar(2.0f),  ShaderArgument::colour(Qt::red),
                                               ShaderArgument::colour(Qt::black)};
  EXPECT_EQ(a, expected);
  EXPECT_EQ(a[5].values, (std::array<float, 4>{1, 0, 0, 1}));
  EXPECT_EQ(a[5].kind, ShaderArgument::Kind::Colour);
}

TEST_F(FieldViewTest, SignalFieldMovesOnlyInAnActiveWindowAndResumesFromItsStart) {
  QWidget window;
  window.resize(120, 80);
  SignalFieldInputs in;
  in.phase_value = 1;
  in.minimum_frame_interval = 0.1;
  auto* field = new SignalField(in, &window);
  field->resize(120, 80);
  window.show();
  ui_runtime::pump_until_idle();
  EXPECT_EQ(field->animation_started_at(), start);
  // Whether show() activates the window depends on the platform, so the inactive state is forced.
  // The start time is set by then all the same.
  if (QApplication::activeWindow() == &window) QApplication::setActiveWindow(nullptr);
  EXPECT_FALSE(field->moving()) << "inactive window";
  EXPECT_FALSE(field->animating());
  EXPECT_FLOAT_EQ(static_cast<float>(field->time()), 1.6f);

  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(field->moving());
  // The ticker's own timer may already have drawn a frame while the window was
  // being activated on a slow machine: count the frames of the second that follows.
  const auto frames_before = field->frames();
  // A second of 10 ms steps has room for ten frames 0.1 s apart; nine are allowed for, as the last
  // frame before the loop decides where the first one falls.
  for (int i = 0; i < 100; ++i) tick(10ms);
  EXPECT_LE(field->frames() - frames_before, 10u) << "no more often than every 0.1 s";
  EXPECT_GE(field->frames() - frames_before, 9u);
  EXPECT_NEAR(field->time(), 1.0, 0.1);

  // Stopped for 10 s: t resumes at the time since it was first shown.
  QApplication::setActiveWindow(nullptr);
  EXPECT_FALSE(field->animating());
  const auto frames = field->frames();
  for (int i = 0; i < 10; ++i) tick(1s);
  EXPECT_EQ(field->frames(), frames);
  QApplication::setActiveWindow(&window);
  tick(100ms);
  // The time stopped is counted in: 1 s of motion, 10 s inactive and this 0.1 s make 11.1.
  EXPECT_NEAR(field->time(), 11.1, 1e-9);

  // Reduce Motion, or animates off: the still frame, no ticker.
  force_reduce_motion(&window, true);
  EXPECT_FALSE(field->animating());
  EXPECT_FLOAT_EQ(static_cast<float>(field->time()), 1.6f);
  force_reduce_motion(&window, false);
  field->set_animates(false);
  EXPECT_FALSE(field->animating());
  // Hidden first, so that after animates is on again, being hidden is the one thing that keeps the
  // field still.
  field->hide();
  field->set_animates(true);
  EXPECT_FALSE(field->moving()) << "hidden";
}

TEST_F(FieldViewTest, SignalFieldAnimatedPhaseDrawsEveryStillFrameOnTheWay) {
  SignalFieldInputs in;
  // With animates off, time() is the still time of the phase shown, so the change of phase can be
  // followed through it.
  in.animates = false;
  in.phase_value = 0;
  SignalField field(in);
  field.resize(40, 40);
  field.show();
  ui_runtime::pump_until_idle();
  field.set_phase_value(3, 400ms);
  std::vector<float> times;
  // The change takes 400 ms, so the second frame falls half way and the fifth comes after the end.
  // The still time goes from 0.8 to 3.2 meanwhile.
  for (int i = 0; i < 5; ++i) {
    tick(100ms);
    times.push_back(static_cast<float>(field.time()));
  }
  // Each frame on the way is the still frame of the phase shown then.
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  EXPECT_GT(times[1], 0.8f);
  EXPECT_LT(times[1], 3.2f);
  EXPECT_LT(times[0], times[1]);
  EXPECT_FLOAT_EQ(times.back(), 3.2f);
  // The ticker is needed just for the change and is let go once the phase has arrived.
  EXPECT_FALSE(field.animating());
  EXPECT_FLOAT_EQ(field.arguments()[2].x(), 3.0f);
}

TEST(RevealMask, RadiusScalesWithTheDiagonal) {
  struct Case {
    double reveal;
    QSizeF size;
    double radius;
  };
  // The radius is half the diagonal times the reveal times 1.25: for 300 × 400 that is 250 × 1.25
  // = 312.5. At a reveal of 0 or below it stays at 1.25, whatever the size.
  const Case cases[] = {
      {0, QSizeF(200, 100), 1.25},           {-1, QSizeF(200, 100), 1.25},
      {1, QSizeF(300, 400), 250 * 1.25},     {0.5, QSizeF(300, 400), 125 * 1.25},
      {1, QSizeF(600, 800), 500 * 1.25},     {0, QSizeF(600, 800), 1.25},
      {1, QSizeF(200, 100), std::hypot(200.0, 100.0) / 2 * 1.25},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(reveal_mask_radius(c.reveal, c.size), c.radius) << c.reveal;
}

TEST(RevealMask, CornersStayPartlyTransparentAtOne) {
  ui_test_support::application();
  for (QSize size : {QSize(300, 400), QSize(80, 60)}) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // Opaque white to begin with, so the alpha read back later is the mask's own.
    image.fill(Qt::white);
    {
      // The inner scope ends the painter before the pixels are read.
      QPainter p(&image);
      apply_reveal_mask(p, QRectF(QPointF(0, 0), QSizeF(size)), 1.0);
    }
    // The corners lie at 0.8 of the radius: alpha 1 − (0.8 − 0.62) / 0.38 (the
    // corner pixel's centre lies half a pixel further in).
    const double r = reveal_mask_radius(1.0, QSizeF(size));
    // For 300 × 400 the corner pixel's centre lies at 249.3 / 312.5 = 0.798 of the radius, which
    // gives an alpha of about 136 out of 255. The centre of the image lies inside 0.62 and stays
    // opaque.
    const double corner = std::hypot(size.width() / 2.0 - 0.5, size.height() / 2.0 - 0.5) / r;
    EXPECT_NEAR(std::hypot(size.width(), size.height()) / 2 / r, 0.8, 1e-12);
    const double expected = (1.0 - (corner - 0.62) / 0.38) * 255;
    EXPECT_NEAR(qAlpha(image.pixel(0, 0)), expected, 4) << size.width();
    EXPECT_NEAR(qAlpha(image.pixel(size.width() - 1, size.height() - 1)), expected, 4);
    EXPECT_EQ(qAlpha(image.pixel(size.width() / 2, size.height() / 2)), 255);
  }
  QImage dot(QSize(100, 100), QImage::Format_ARGB32_Premultiplied);
  dot.fill(Qt::white);
  {
    QPainter p(&dot);
    apply_reveal_mask(p, QRectF(0, 0, 100, 100), 0.0);
  }
  EXPECT_EQ(qAlpha(dot.pixel(0, 0)), 0);
  // This pixel is about 9.5 away from the centre, far beyond the radius of 1.25.
  EXPECT_EQ(qAlpha(dot.pixel(40, 50)), 0) << "only a dot in the centre";
}

}  // namespace
