// Reference images, light and dark, of the notices, the notice stack, the
// remote-session status card in both forms, the toolbar group and one frame of
// each animated field. Run under the Xvfb wrapper (ctest:
// design_system.references@1x and @2x).
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "design_system/connecting_field.hpp"
#include "design_system/glass_notice.hpp"
#include "design_system/glass_notice_stack.hpp"
#include "design_system/remote_session_status_view.hpp"
#include "design_system/reveal_mask.hpp"
#include "design_system/signal_field.hpp"
#include "design_system/symbols.hpp"
#include "design_system/toolbar_group_style.hpp"
#include "ui_runtime/frame_ticker.hpp"
#include "reference_fixture.hpp"

namespace {

using namespace design_system;
using namespace std::chrono_literals;

// Adds nothing to the fixture but a suite name of its own, so that the instantiation at the end
// covers the tests of this program only.
class ViewReferences : public design_system_references::References {};

// The notice has no parent; the sheet or the stack it is handed to takes it over.
GlassNotice* notice(GlassNoticeContent content, QWidget* accessory = nullptr) {
  return new GlassNotice(std::move(content), accessory);
}

// Notices on the grouped background, 12 apart, in a column `width` wide.
QWidget* sheet(std::initializer_list<QWidget*> items, int width) {
  // The layout makes the items children of the sheet, so a caller that owns the sheet owns them
  // all.
  auto* w = new QWidget;
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(12);
  for (QWidget* item : items) layout->addWidget(item);
  // The width is fixed here and the height left open, because fit_height() needs the final width
  // to work out the height.
  w->setFixedWidth(width);
  w->setPalette(QPalette());
  return w;
}

// Expects a widget with a layout and a settled width. Wrapped text grows taller as it gets
// narrower, so the height is asked for at that width; the plain size hint serves only layouts
// whose height does not depend on it.
void fit_height(QWidget* w) {
  QLayout* l = w->layout();
  w->setFixedHeight(l->hasHeightForWidth() ? l->totalHeightForWidth(w->width()) : l->totalSizeHint().height());
}

// One notice for each combination of parts: title alone, with a detail, with each kind of
// indicator, with an action and a dismiss button, and with a title too long for its line. Every
// call makes new widgets, and the caller has to give each of them a parent.
std::vector<QWidget*> all_notices() {
  return {
      notice({"Connected to workstation", {}, {}, {}, {}}),
      notice({"Copying files", "12 of 48 files, 3.2 MB of 20.4 MB", {}, {}, "copy"}),
      notice({"Uploading", "Half way there", GlassNoticeIndicator::fraction(0.5), {}, {}}),
      notice({"Connection lost", "The host stopped answering", GlassNoticeIndicator::symbol("exclamationmark.triangle", system_red()), {}, {}}),
      notice({"Saved", {}, GlassNoticeIndicator::symbol("checkmark.circle"), {}, {}}),
      notice({"Reconnecting", "Attempt 2 of 5", GlassNoticeIndicator::progress(), [] {}, {}},
             new GlassNoticeDismissButton("Dismiss", [] {})),
      notice({"A very long title that cannot fit on one line of the notice and is cut in the middle", {}, {}, {}, {}}),
  };
}

TEST_P(ViewReferences, Notices) {
  auto n = all_notices();
  // An initializer list cannot be made from a vector, so the seven are named one by one; a notice
  // added to all_notices() has to be added here as well.
  std::unique_ptr<QWidget> page(sheet({n[0], n[1], n[2], n[3], n[4], n[5], n[6]}, 380));
  fit_height(page.get());
  EXPECT_TRUE(check(*page, "notices"));
}

TEST_P(ViewReferences, NoticesAtAnAccessibilitySize) {
  std::unique_ptr<QWidget> page(sheet(
      {notice({"Connection lost", "The host stopped answering and the session will end unless it answers again soon",
               GlassNoticeIndicator::symbol("exclamationmark.triangle", system_red()), {}, {}},
              new GlassNoticeDismissButton("Dismiss", [] {})),
       notice({"A very long title that cannot fit on one line of the notice and is cut in the middle of it, "
               "keeping its start and its end in sight",
               {}, {}, {}, {}})},
      300));
  // Before fit_height(), which fixes the height: in the other order the sheet would keep the
  // height of the smaller text.
  force_text_scaling_factor(page.get(), 1.5);
  fit_height(page.get());
  EXPECT_TRUE(check(*page, "notices-accessibility"));
}

TEST_P(ViewReferences, NoticeStack) {
  GlassNoticeStack stack;
  stack.set_notices({{"a", notice({"Connected to workstation", {}, GlassNoticeIndicator::symbol("checkmark.circle"), {}, {}})},
                     {"b", notice({"Copying files", "12 of 48 files", GlassNoticeIndicator::fraction(0.25), {}, {}},
                                  new GlassNoticeDismissButton("Dismiss", [] {}))},
                     {"c", notice({"Reconnecting", {}, GlassNoticeIndicator::progress(), {}, {}})}});
  stack.resize(420, 10);
  // The height follows from the width of 420, with 8 to spare below the content.
  stack.resize(420, stack.heightForWidth(420) + 8);
  stack.show();
  ui_runtime::pump_until_idle();
  // 20 steps of 50 ms are one second, longer than the spring takes, so the picture shows the
  // notices at rest and not somewhere on their way.
  for (int i = 0; i < 20; ++i) {
    clock_.advance(50ms);
    ui_runtime::FrameTicker::instance().tick();
  }
  EXPECT_FALSE(stack.animating());
  EXPECT_TRUE(check(stack, "notice-stack"));
}

// The message is always there and the tone critical; code and action are switched on by the
// caller. Tests that need another tone, title or message change the result before building a view
// from it.
RemoteSessionStatusView::Fields status(RemoteSessionStatusView::Presentation presentation, bool code, bool action) {
  RemoteSessionStatusView::Fields f;
  f.accessibility_identifier_prefix = "status";
  f.title = "Connection lost";
  f.message = "The remote computer stopped answering. Check that it is awake and on the network.";
  f.indicator = RemoteSessionStatusView::Indicator::symbol("exclamationmark.triangle");
  f.tone = RemoteSessionStatusView::Tone::Critical;
  f.presentation = presentation;
  if (code) f.support_code = "KX4-Q8P-22M";
  if (action) f.action = RemoteSessionStatusView::Action{[] {}, "Reconnect"};
  return f;
}

TEST_P(ViewReferences, CompactStatus) {
  using P = RemoteSessionStatusView::Presentation;
  auto neutral = status(P::Compact, false, false);
  neutral.tone = RemoteSessionStatusView::Tone::Neutral;
  neutral.indicator = RemoteSessionStatusView::Indicator::progress();
  neutral.title = "Connecting";
  // Without a message and a code the first card has a title only, next to one with a code and one
  // with a code and a button.
  neutral.message.reset();
  std::unique_ptr<QWidget> page(sheet({new RemoteSessionStatusView(neutral),
                                       new RemoteSessionStatusView(status(P::Compact, true, false)),
                                       new RemoteSessionStatusView(status(P::Compact, true, true))},
                                      460));
  fit_height(page.get());
  EXPECT_TRUE(check(*page, "status-compact"));
}

TEST_P(ViewReferences, ProminentStatus) {
  using P = RemoteSessionStatusView::Presentation;
  RemoteSessionStatusView full(status(P::Prominent, true, true));
  full.resize(520, 300);
  EXPECT_TRUE(check(full, "status-prominent"));

  // Neither code nor action, so this card is the one without a footer, and it needs less height.
  auto plain_fields = status(P::Prominent, false, false);
  plain_fields.tone = RemoteSessionStatusView::Tone::Neutral;
  plain_fields.indicator = RemoteSessionStatusView::Indicator::progress();
  plain_fields.title = "Connecting to workstation";
  plain_fields.message = "Looking for a path to the host.";
  RemoteSessionStatusView plain(plain_fields);
  plain.resize(520, 200);
  EXPECT_TRUE(check(plain, "status-prominent-plain"));

  // A footer with the code alone. The symbol from status() stays, but in the neutral tone.
  auto code_only_fields = status(P::Prominent, true, false);
  code_only_fields.tone = RemoteSessionStatusView::Tone::Neutral;
  RemoteSessionStatusView code_only(code_only_fields);
  code_only.resize(520, 260);
  EXPECT_TRUE(check(code_only, "status-prominent-code"));
}

TEST_P(ViewReferences, ProminentStatusAtAnAccessibilitySize) {
  RemoteSessionStatusView view(status(RemoteSessionStatusView::Presentation::Prominent, true, true));
  // Set before the view is resized and shown, so the card is laid out at the large size from the
  // start.
  force_text_scaling_factor(&view, 1.5);
  view.resize(420, 380);
  EXPECT_TRUE(check(view, "status-accessibility"));
}

TEST_P(ViewReferences, CompactStatusAtAnAccessibilitySize) {
  std::unique_ptr<QWidget> page(
      sheet({new RemoteSessionStatusView(status(RemoteSessionStatusView::Presentation::Compact, true, true))}, 360));
  // The order matters here too: the factor changes the card's height, and fit_height() then fixes
  // the page to it.
  force_text_scaling_factor(page.get(), 1.5);
  fit_height(page.get());
  EXPECT_TRUE(check(*page, "status-compact-accessibility"));
}

TEST_P(ViewReferences, StatusTooTallScrolls) {
  RemoteSessionStatusView view(status(RemoteSessionStatusView::Presentation::Prominent, true, true));
  view.resize(360, 200);
  // check() would show the view as well, but scrolls() is asked first and needs a finished layout.
  // That check keeps the image from being compared for a card that happens to fit.
  view.show();
  ui_runtime::pump_until_idle();
  EXPECT_TRUE(view.scrolls());
  EXPECT_TRUE(check(view, "status-scrolls"));
}

TEST_P(ViewReferences, ToolbarGroup) {
  auto* group = new QWidget;
  auto* row = new QHBoxLayout(group);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  for (const char* name : {"keyboard", "doc.on.clipboard", "display", "gearshape"}) {
    auto* b = new QToolButton;
    // The icon is drawn in a given colour, so the test chooses a light one for the dark scheme and
    // a dark one for the light scheme.
    b->setIcon(symbol_icon(name, GetParam() == ColorScheme::Dark ? QColor(0xf5, 0xf5, 0xf7) : QColor(0x1d, 0x1d, 0x1f)));
    b->setText(name);
    row->addWidget(b);
  }
  // Owns everything: the styled widget is a child of the sheet, and the group with its buttons
  // lies inside it.
  std::unique_ptr<QWidget> page(sheet({remote_desktop_toolbar_group_style(group)}, 220));
  fit_height(page.get());
  EXPECT_TRUE(check(*page, "toolbar-group"));
}

TEST_P(ViewReferences, ConnectingFieldAtTwoSeconds) {
  ConnectingFieldView field("Connecting to workstation", 0.3, nullptr, 0.5f);
  field.resize(360, 240);
  field.show();
  ui_runtime::pump_until_idle();
  // A drag across the field sows waves; the frame is taken at t = 2.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(60, 180), QPointF(60, 180), Qt::LeftButton, Qt::LeftButton, {});
  clock_.advance(600ms);
  // sendEvent() delivers before it returns, so the press is handled at 0.6 s; this is why the
  // clock is moved ahead of each event and not after it.
  QApplication::sendEvent(&field, &press);
  // Four moves, at x = 110, 160, 210 and 260, each 150 ms after the event before it.
  for (int x = 110; x <= 260; x += 50) {
    clock_.advance(150ms);
    // As in a real drag, no button changes on a move, while the left one is reported as held down.
    QMouseEvent move(QEvent::MouseMove, QPointF(x, 160), QPointF(x, 160), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(&field, &move);
  }
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(260, 160), QPointF(260, 160), Qt::LeftButton, Qt::NoButton, {});
  QApplication::sendEvent(&field, &release);
  // The rest of the two seconds: 2000 - 600 - 4 * 150 = 800 ms. The 4 is the number of moves in
  // the loop and has to change with it.
  clock_.advance(2s - 600ms - 4 * 150ms);
  ui_runtime::FrameTicker::instance().tick();
  // Stops here if the time is off, since the waves would then differ from the reference for no
  // other reason. check() pumps but does not move the clock, so the frame stays at 2.
  ASSERT_DOUBLE_EQ(field.time(), 2.0);
  EXPECT_TRUE(check(field, "connecting-field"));
}

TEST_P(ViewReferences, SignalFieldStillFrames) {
  const bool dark = GetParam() == ColorScheme::Dark;
  QWidget page;
  auto* row = new QHBoxLayout(&page);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  for (auto phase : {SignalFieldPhase::Connect, SignalFieldPhase::Work, SignalFieldPhase::Mac}) {
    SignalFieldInputs in;
    // Without animation the frames do not depend on the clock, so no time has to be set up for
    // them.
    in.animates = false;
    in.background_color = dark ? QColor(0x10, 0x12, 0x1a) : QColor(0xee, 0xf2, 0xf8);
    in.foreground_color = dark ? QColor(0x3b, 0x8e, 0xf5) : QColor(0x0a, 0x64, 0xd6);
    // The phase goes in as a number, so each named phase is converted first.
    in.phase_value = raw_value(phase);
    in.intensity = 0.8f;
    row->addWidget(new SignalField(in));
  }
  // The same inputs in the order of their declaration, starting with `animates` switched off; the
  // orange foreground sets this field apart from the three blue ones.
  auto* masked = new SignalField({false, dark ? QColor(0x10, 0x12, 0x1a) : QColor(0xee, 0xf2, 0xf8),
                                  dark ? QColor(0xf5, 0xa6, 0x23) : QColor(0xd6, 0x6a, 0x0a), 1.0f, 1.0f, 1.0f});
  // The widget takes ownership of the effect. Only this field is masked, so the other three show
  // the drawing without it.
  masked->setGraphicsEffect(new RevealMaskEffect(0.6));
  row->addWidget(masked);
  page.resize(480, 120);
  EXPECT_TRUE(check(page, "signal-field"));
}

// Runs each test in both schemes; check() picks the "-light" or "-dark" image to match.
INSTANTIATE_TEST_SUITE_P(Schemes, ViewReferences, ::testing::Values(ColorScheme::Light, ColorScheme::Dark),
                         design_system_references::scheme_name);

}  // namespace
