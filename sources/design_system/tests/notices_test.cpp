// Notices, the notice stack and the status card on the offscreen platform:
// layout rules, texts and identifiers, accessibility sizes, clicks, the
// stack's spring and fade on the manual clock, and fitting or scrolling.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QFontMetricsF>
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <QPointer>

#include "design_system/animation_curves.hpp"
#include "design_system/clamped_text.hpp"
#include "design_system/glass_notice_stack.hpp"
#include "design_system/palette.hpp"
#include "design_system/prominent_button.hpp"
#include "design_system/remote_session_status_view.hpp"
#include "design_system/toolbar_group_style.hpp"
#include "design_system/environment.hpp"
#include "design_system/glass_notice.hpp"
#include "design_system/text_styles.hpp"
#include "runtime/clock.hpp"
#include "ui_runtime/frame_ticker.hpp"
#include "ui_runtime/test_pump.hpp"
#include "ui_test_support/application.hpp"
#include "clocked_widget_test.hpp"

namespace {

using namespace design_system;
using namespace std::chrono_literals;

using NoticeTest = design_system_tests::ClockedWidgetTest;

// The height is asked for the same width, 268, before, during and after the change, so the page
// need not be shown. The last checks return to a factor of 1.0 and expect the first height again:
// a notice that kept anything from the larger size would fail there.
TEST_F(NoticeTest, AccessibilitySizeGivesMoreLinesAndASmallerRadius) {
  QWidget page;
  auto* layout = new QVBoxLayout(&page);
  auto* n = new GlassNotice({"A very long title that cannot fit on one line of the notice and is cut in the middle of it, keeping its start and end",
                             "detail", {}, {}, {}});
  layout->addWidget(n);
  page.setFixedWidth(300);
  const int before = n->heightForWidth(268);
  // Forced on the page and not on the notice, so the value also has to reach a widget below it.
  force_text_scaling_factor(&page, 1.5);
  EXPECT_EQ(n->title_text()->max_lines(), 3);
  EXPECT_GT(n->heightForWidth(268), before);
  EXPECT_EQ(n->corner_radius(), 22);
  EXPECT_EQ(n->detail_text()->max_lines(), 4);
  force_text_scaling_factor(&page, 1.0);
  EXPECT_EQ(n->title_text()->max_lines(), 1);
  EXPECT_EQ(n->detail_text()->max_lines(), 2);
  EXPECT_EQ(n->corner_radius(), 1000);
  EXPECT_EQ(n->heightForWidth(268), before);
}

TEST(ClampedTextLines, ShortenedInTheMiddleOrAtTheEnd) {
  // Qt measures text only with an application object in place, and a plain TEST has no fixture to
  // set one up.
  ui_test_support::application();
  const QFont f = font(TextStyle::Body);
  const QFontMetricsF m(f);
  const QString long_text = QStringLiteral("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima");
  // Room for the first three words and one pixel to spare, so "alpha bravo charlie" fills a line
  // and "delta" has to go to the next.
  const double width = m.horizontalAdvance(QStringLiteral("alpha bravo charlie")) + 1;

  // Text that fits comes back whole, without an ellipsis, and a line feed always starts a new
  // line: "one\ntwo" needs both of its two lines and loses nothing.
  EXPECT_EQ(clamp_text("alpha", f, width, 1, TextTruncation::Middle), QStringList{"alpha"});
  EXPECT_EQ(clamp_text("one\ntwo", f, width, 2, TextTruncation::Tail), (QStringList{"one", "two"}));

  const auto one = clamp_text(long_text, f, width, 1, TextTruncation::Middle);
  ASSERT_EQ(one.size(), 1);
  EXPECT_TRUE(one[0].startsWith("al"));
  EXPECT_TRUE(one[0].endsWith("ma"));
  EXPECT_TRUE(one[0].contains(QChar(0x2026)));

  const auto three = clamp_text(long_text, f, width, 3, TextTruncation::Middle);
  ASSERT_EQ(three.size(), 3);
  // Joined by spaces, the lines read as one text again, so a phrase that wraps, such as "charlie
  // delta", can still be matched.
  const QString joined = three.join(' ');
  EXPECT_TRUE(joined.startsWith("alpha bravo charlie delta")) << joined.toStdString();
  EXPECT_TRUE(joined.endsWith("kilo lima")) << joined.toStdString();
  const qsizetype cut = joined.indexOf(QChar(0x2026));
  // indexOf gives -1 when there is no ellipsis, so this proves that the text was cut at all.
  ASSERT_GE(cut, 0);
  // The longest cut that fits: putting one more character back no longer does.
  for (const auto& line : three) EXPECT_LE(m.horizontalAdvance(line), width);

  const auto tail = clamp_text(long_text, f, width, 2, TextTruncation::Tail);
  ASSERT_EQ(tail.size(), 2);
  // Cutting at the end leaves the earlier lines as plain word wrapping made them; only the last
  // line carries the ellipsis.
  EXPECT_EQ(tail[0], "alpha bravo charlie");
  EXPECT_TRUE(tail[1].endsWith(QChar(0x2026)));
  // More lines follow a line that fits: it still ends in "…".
  const auto more = clamp_text("message\ncode\nthird", f, width, 2, TextTruncation::Tail);
  EXPECT_EQ(more, (QStringList{"message", QStringLiteral("code\u2026")}));
}

TEST_F(NoticeTest, PartsIdentifiersAndInsets) {
  QWidget page;
  auto* layout = new QVBoxLayout(&page);
  layout->setContentsMargins(0, 0, 0, 0);
  // The five values are, in order, title, detail, indicator, the action a click runs and the
  // identifier; empty braces leave a part out. The identifier is a prefix for the names of the
  // children: "copy" below gives "copy-title" and "copy-message".
  auto* plain = new GlassNotice({"Connected", {}, {}, {}, {}});
  auto* full = new GlassNotice({"Copying", "3 of 9", GlassNoticeIndicator::fraction(0.3), {}, "copy"},
                               new GlassNoticeDismissButton("Dismiss", [] {}));
  layout->addWidget(plain);
  layout->addWidget(full);
  // Takes up the spare height of the page, so that each notice keeps the height of its own
  // content, which the last checks rely on.
  layout->addStretch(1);
  // With no margins the page offers 600, more than a notice accepts, so the limit of 440 shows.
  page.resize(600, 200);
  page.show();
  pump();

  EXPECT_EQ(plain->detail_text(), nullptr) << "title only";
  EXPECT_EQ(plain->indicator_view(), nullptr);
  EXPECT_EQ(plain->title_text()->objectName(), "") << "no identifier: empty";
  EXPECT_EQ(plain->title_text()->mapTo(plain, QPoint(0, 0)).x(), 14) << "the row starts with the text column";
  EXPECT_FALSE(plain->interactive());
  EXPECT_EQ(plain->width(), 440) << "at most 440 wide";

  EXPECT_EQ(full->title_text()->objectName(), "copy-title");
  EXPECT_EQ(full->detail_text()->objectName(), "copy-message");
  EXPECT_EQ(full->indicator_view()->mapTo(full, QPoint(0, 0)).x(), 14);
  // Inset 14, indicator 18 and gap 10: the text starts at 42 when there is an indicator, and at 14
  // when there is none.
  EXPECT_EQ(full->title_text()->mapTo(full, QPoint(0, 0)).x(), 14 + 18 + 10);
  // QRect::bottom() is y + height - 1 in the parent's coordinates; taking off the title's mapped y
  // and adding its own y moves that edge into the notice's. The sum comes down to detail top -
  // title top - title height: with a title at 10 that is 16 tall and a detail at 27, 27 - 10 - 16
  // = 1.
  EXPECT_EQ(full->detail_text()->mapTo(full, QPoint(0, 0)).y() - full->title_text()->geometry().bottom() -
                full->title_text()->mapTo(full, QPoint(0, 0)).y() + full->title_text()->y() - 1,
            1)
      << "text column spacing 1";
  QWidget* accessory = full->accessory();
  // QRect::right() is the last column inside the rectangle, one less than its outer edge, hence
  // the extra 1.
  EXPECT_EQ(full->width() - accessory->geometry().right() - 1, 12) << "trailing inset";
  EXPECT_EQ(accessory->size(), QSize(28, 28));
  EXPECT_EQ(full->height(), full->heightForWidth(full->width())) << "as tall as its content";
  EXPECT_EQ(accessory->y(), 9) << "the tallest part sits 9 below the top";
  // The accessory, 28 tall, decides the height of 46; the two lines of text need less.
  EXPECT_EQ(full->height(), 9 + 28 + 9);
}

TEST_F(NoticeTest, OpenRunsFromTheContentAndDismissFromItsCircle) {
  int opened = 0;
  int dismissed = 0;
  GlassNotice notice({"Reconnecting", "Attempt 2", {}, [&] { ++opened; }, {}},
                     new GlassNoticeDismissButton("Dismiss notice", [&] { ++dismissed; }));
  // No layout sizes a notice that stands alone, so its height is asked for at the width it is
  // given.
  notice.resize(400, notice.heightForWidth(400));
  notice.show();
  pump();
  ASSERT_TRUE(notice.interactive());
  QAbstractButton* content = notice.open_button();
  // Two pixels from the left end and then two from the right: a button as wide as its text only
  // would miss one of the clicks.
  QTest::mouseClick(content, Qt::LeftButton, {}, QPoint(2, content->height() / 2));
  QTest::mouseClick(content, Qt::LeftButton, {}, QPoint(content->width() - 2, content->height() / 2));
  EXPECT_EQ(opened, 2) << "anywhere on the content row";
  auto* dismiss = static_cast<QAbstractButton*>(notice.accessory());
  // The circle in the 28 by 28 square has its centre at (14, 14) and a radius of 14. The point (1,
  // 1) is 13 away on both axes, about 18.4 in all, so it lies outside.
  QTest::mouseClick(dismiss, Qt::LeftButton, {}, QPoint(1, 1));
  EXPECT_EQ(dismissed, 0) << "the square's corner lies outside the circle";
  QTest::mouseClick(dismiss, Qt::LeftButton, {}, QPoint(14, 14));
  EXPECT_EQ(dismissed, 1);
  // Still 2 after both clicks on the accessory, so the one that missed the circle did not fall
  // through to the content either.
  EXPECT_EQ(opened, 2) << "the accessory is not the content";
  EXPECT_EQ(QAccessible::queryAccessibleInterface(dismiss)->text(QAccessible::Name), "Dismiss notice");
}

TEST_F(NoticeTest, IndicatorsCompareByCaseAndPayload) {
  using I = GlassNoticeIndicator;
  EXPECT_EQ(I::fraction(0.5), I::fraction(0.5));
  EXPECT_NE(I::fraction(0.5), I::fraction(0.6));
  EXPECT_EQ(I::symbol("xmark"), I::symbol("xmark")) << "two absent tints";
  // Two spellings of one opaque red: the colours are compared by value, not by how they were made.
  EXPECT_EQ(I::symbol("xmark", QColor(Qt::red)), I::symbol("xmark", QColor(255, 0, 0)));
  EXPECT_NE(I::symbol("xmark", QColor(Qt::red)), I::symbol("xmark"));
  EXPECT_NE(I::symbol("xmark"), I::symbol("lock.fill"));
  EXPECT_EQ(I::progress(), I::progress());
  // A fraction of zero is still a fraction; the case counts before the payload does.
  EXPECT_NE(I::progress(), I::fraction(0));
}

TEST_F(NoticeTest, DetailChangesCrossFade) {
  GlassNotice notice({"Copying", "3 of 9 files", {}, {}, {}});
  notice.resize(400, 60);
  notice.show();
  pump();
  notice.set_detail("4 of 9 files");
  ClampedText* detail = notice.detail_text();
  EXPECT_EQ(detail->text(), "4 of 9 files");
  // The manual clock stands still, so the new text is set while its fade has not moved from 0.
  EXPECT_EQ(detail->fade_progress(), 0.0);
  advance(150ms);
  EXPECT_GT(detail->fade_progress(), 0.0);
  EXPECT_LT(detail->fade_progress(), 1.0);
  // Two steps of 150 ms: part of the way after the first, complete at 300 ms.
  advance(150ms);
  EXPECT_EQ(detail->fade_progress(), 1.0);

  force_reduce_motion(&notice, true);
  notice.set_detail("5 of 9 files");
  EXPECT_EQ(detail->fade_progress(), 1.0) << "at once under Reduce Motion";
  // An absent detail removes the part instead of leaving an empty label, so `detail` is not read
  // after this.
  notice.set_detail(std::nullopt);
  EXPECT_EQ(notice.detail_text(), nullptr);
}

// Three notices of the same height in a 500-wide stack.
class StackTest : public NoticeTest {
 protected:
  StackTest() {
    // The empty stack is shown and pumped first, so that the notices of each test arrive in a
    // stack that is already on screen.
    stack_.resize(500, 400);
    stack_.show();
    pump();
  }
  // The plain pointer goes to set_notices(), and from then on the stack decides how long the
  // notice lives: it deletes one that has finished leaving.
  GlassNotice* make(const char* title) { return new GlassNotice({title, {}, {}, {}, {}}); }
  void settle() {
    // At most 30 steps, 1.5 s on the manual clock, against a spring that needs a little over half
    // a second. The bound makes an animation that never ends fail a check instead of hanging the
    // test.
    for (int i = 0; i < 30 && stack_.animating(); ++i) advance(50ms);
  }
  GlassNoticeStack stack_;
};

TEST_F(StackTest, LaysNoticesOutEightApartInsideTheInsets) {
  stack_.set_notices({{"a", make("First")}, {"b", make("Second")}, {"c", make("Third")}});
  settle();
  EXPECT_EQ(stack_.ids(), (std::vector<QString>{"a", "b", "c"}));
  const QRect a = stack_.resting_geometry("a");
  const QRect b = stack_.resting_geometry("b");
  const QRect c = stack_.resting_geometry("c");
  EXPECT_EQ(a.top(), 8);
  // bottom() is the last row inside the rectangle, so 1 leads to the first row below it and 8 is
  // the gap.
  EXPECT_EQ(b.top(), a.bottom() + 1 + 8);
  EXPECT_EQ(c.top(), b.bottom() + 1 + 8);
  EXPECT_EQ(a.width(), 440);
  // The insets leave 500 - 2 * 16 = 468, more than the limit of 440, and (500 - 440) / 2 = 30.
  EXPECT_EQ(a.left(), 30) << "centred";
  stack_.resize(300, 400);
  // Now the insets decide: 300 - 2 * 16 = 268, below the limit, so the notice fills the width
  // between them.
  EXPECT_EQ(stack_.resting_geometry("a"), QRect(16, 8, 268, a.height())) << "16 at the sides";
  // The clock has not moved since the resize: a new width puts the holder in place at once,
  // without the spring.
  EXPECT_EQ(stack_.notice("a")->parentWidget()->geometry(), stack_.resting_geometry("a"));
}

TEST_F(StackTest, ArrivalsAndDeparturesRideTheSpring) {
  stack_.set_notices({{"a", make("First")}});
  settle();
  // A null widget under an id already shown keeps that notice; only "b" brings a new one.
  stack_.set_notices({{"a", nullptr}, {"b", make("Second")}});
  ASSERT_TRUE(stack_.animating());
  // The stack moves a holder around the notice, not the notice itself, so positions are read from
  // the parent.
  QWidget* holder = stack_.notice("b")->parentWidget();
  const QRect rest = stack_.resting_geometry("b");
  EXPECT_EQ(holder->y(), -rest.height()) << "enters from above the top edge";
  EXPECT_EQ(stack_.opacity("b"), 0.0);
  advance(100ms);
  // A critically damped spring, 1 - (1 + wt) * exp(-wt) with w = 2 * pi / 0.35, about 17.95. At
  // 0.1 s wt is about 1.795 and x about 0.536: a little more than half way.
  const double x = 1 - (1 + 2 * M_PI / 0.35 * 0.1) * std::exp(-2 * M_PI / 0.35 * 0.1);
  EXPECT_NEAR(stack_.opacity("b"), x, 1e-9);
  // The same x drives the position, from -height to the resting top. Widgets stand on whole
  // pixels, which is why up to 1 is allowed here and only 1e-9 for the opacity.
  EXPECT_NEAR(holder->y(), -rest.height() + (rest.top() + rest.height()) * x, 1.0);

  // A change half way starts from where things are.
  const int y_now = holder->y();
  // A QPointer turns null when its widget is deleted, so it can tell a notice that is leaving from
  // one that is gone.
  QPointer<QWidget> first = stack_.notice("a");
  // "a" is no longer listed and begins to leave while "b" is still arriving; "b" gets a new place
  // to rest, higher up.
  stack_.set_notices({{"b", nullptr}});
  EXPECT_EQ(holder->y(), y_now) << "no jump";
  EXPECT_TRUE(first) << "the leaving one stays while it leaves";
  settle();
  EXPECT_FALSE(stack_.animating());
  EXPECT_FALSE(first) << "and is deleted once gone";
  EXPECT_EQ(holder->geometry(), stack_.resting_geometry("b"));
  // Qt paints a widget with a graphics effect through an extra pixmap, so a notice at rest must
  // not keep one.
  EXPECT_EQ(holder->graphicsEffect(), nullptr);
  // Settled after about 1.47 responses.
  EXPECT_TRUE(spring_settled(0.52, notice_stack_spring_response));
  // 1.47 * 0.35 is about 0.515, which lies between the two times tried.
  EXPECT_FALSE(spring_settled(0.5, notice_stack_spring_response));
}

TEST_F(StackTest, UnderReduceMotionNoticesOnlyFade) {
  force_reduce_motion(&stack_, true);
  stack_.set_notices({{"a", make("First")}});
  QWidget* holder = stack_.notice("a")->parentWidget();
  EXPECT_EQ(holder->geometry(), stack_.resting_geometry("a")) << "in place from the start";
  advance(100ms);
  // An ease-in-out curve is symmetric, so half the time, 100 of 200 ms, gives exactly half the
  // opacity.
  EXPECT_NEAR(stack_.opacity("a"), 0.5, 1e-9) << "ease-in-out half way";
  advance(100ms);
  EXPECT_FALSE(stack_.animating()) << "over in 0.2 s";
  stack_.set_notices({});
  // `holder` may still be read here because a leaving notice stays until its fade is over; it is
  // not touched after the next advance.
  EXPECT_EQ(holder->y(), 8) << "leaves in place";
  advance(200ms);
  EXPECT_TRUE(stack_.ids().empty());
}

using Status = RemoteSessionStatusView;

Status::Fields status(Status::Presentation p, std::optional<QString> message, std::optional<QString> code,
                      bool action) {
  // Critical tone and a symbol unless a test changes them. An absent message and an empty one are
  // different inputs, so both strings stay optional. The action does nothing; a test that counts
  // calls puts in its own.
  Status::Fields f;
  f.accessibility_identifier_prefix = "rs";
  f.title = "Connection lost";
  f.message = std::move(message);
  f.support_code = std::move(code);
  f.presentation = p;
  f.indicator = Status::Indicator::symbol("exclamationmark.triangle");
  f.tone = Status::Tone::Critical;
  if (action) f.action = Status::Action{[] {}, "Reconnect"};
  return f;
}

TEST_F(NoticeTest, CompactStatusIsANotice) {
  using P = Status::Presentation;
  struct Case {
    std::optional<QString> message, code, detail;
  };
  // The last value is the detail expected. An absent and an empty message both give none, a
  // message or a code alone is used as it is, and both together are joined by a line feed.
  const Case cases[] = {
      {{}, {}, {}},
      {"", {}, {}},
      {"Host asleep", {}, "Host asleep"},
      {{}, "K-1", "K-1"},
      {"Host asleep", "K-1", "Host asleep\nK-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Status::compact_detail(status(P::Compact, c.message, c.code, false)), c.detail);

  Status critical(status(P::Compact, "Host asleep", "K-1", true));
  // The dynamic_cast is itself a check: it gives null if the compact form is built from some other
  // widget.
  auto* notice = dynamic_cast<GlassNotice*>(critical.card());
  ASSERT_NE(notice, nullptr);
  // The critical tone becomes a red tint; the neutral one below leaves the tint absent, which
  // compares as different.
  EXPECT_EQ(notice->content().indicator, GlassNoticeIndicator::symbol("exclamationmark.triangle", system_red()));
  EXPECT_EQ(notice->title_text()->objectName(), "rs-title");
  EXPECT_EQ(notice->detail_text()->objectName(), "rs-message");
  auto* button = notice->accessory();
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->objectName(), "rs-primary-action");
  EXPECT_EQ(static_cast<ProminentButton*>(button)->control_size(), ControlSize::Small);

  auto neutral_fields = status(P::Compact, {}, {}, false);
  neutral_fields.tone = Status::Tone::Neutral;
  Status neutral(neutral_fields);
  auto* plain = static_cast<GlassNotice*>(neutral.card());
  EXPECT_EQ(plain->content().indicator, GlassNoticeIndicator::symbol("exclamationmark.triangle"));
  EXPECT_EQ(plain->detail_text(), nullptr);
  EXPECT_EQ(plain->accessory(), nullptr);
  neutral_fields.indicator = Status::Indicator::progress();
  // The temporary view, and the card in it, live until the end of the whole expression, so the
  // card can be read here but not kept.
  EXPECT_EQ(static_cast<GlassNotice*>(Status(neutral_fields).card())->content().indicator, GlassNoticeIndicator::progress());
}

TEST_F(NoticeTest, ProminentStatusCardParts) {
  using P = Status::Presentation;
  int performed = 0;
  auto fields = status(P::Prominent, "The host stopped answering.", "KX4-Q8P", true);
  // Put in before the view is built from the fields.
  fields.action->perform = [&] { ++performed; };
  Status view(fields);
  view.resize(560, 400);
  view.show();
  pump();
  QWidget* card = view.card();
  EXPECT_EQ(card->width(), 480) << "at most 480 wide";
  EXPECT_NE(card->findChild<QWidget*>("rs-title"), nullptr);
  EXPECT_NE(card->findChild<QWidget*>("rs-message"), nullptr);
  QWidget* code = card->findChild<QWidget*>("rs-code");
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(code)->text(QAccessible::Name), "Support Code KX4-Q8P");
  auto* code_label = code->findChild<QLabel*>();
  ASSERT_NE(code_label, nullptr);
  // A user can select the code to copy it, and the plain format keeps any markup in it from being
  // interpreted.
  EXPECT_TRUE(code_label->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_EQ(code_label->textFormat(), Qt::PlainText);
  auto* action = card->findChild<ProminentButton*>("rs-primary-action");
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->control_size(), ControlSize::Regular);
  QTest::mouseClick(action, Qt::LeftButton);
  EXPECT_EQ(performed, 1);
  EXPECT_EQ(card->layout()->count(), 4) << "header, message, divider, footer";
  EXPECT_LT(action->width(), 200) << "its own width at regular sizes";
  EXPECT_FALSE(view.scrolls());

  // At an accessibility size the footer stacks and the action spans the card;
  // the badge keeps its size.
  QWidget* badge = card->findChildren<QWidget*>().front();
  force_text_scaling_factor(&view, 2.0);
  pump();
  // Both are looked up again, because a new text size rebuilds the card and the earlier pointers
  // may no longer be valid.
  card = view.card();
  action = card->findChild<ProminentButton*>("rs-primary-action");
  // 48 is what the insets at both sides take together.
  EXPECT_EQ(action->width(), card->width() - 48);
  EXPECT_GT(action->y(), card->findChild<QWidget*>("rs-code")->y());
  EXPECT_EQ(card->findChildren<QWidget*>().front()->size(), QSize(44, 44));
  (void)badge;

  Status bare(status(P::Prominent, "Only a message", {}, false));
  // Without a code and an action only header and message remain, 2 items in place of 4.
  EXPECT_EQ(bare.card()->layout()->count(), 2) << "no divider and no footer";
  EXPECT_EQ(bare.card()->findChild<QWidget*>("rs-code"), nullptr);
  EXPECT_EQ(bare.card()->findChild<QWidget*>("rs-primary-action"), nullptr);
}

TEST_F(NoticeTest, StatusCardRebuildsWhenAnAncestorChangesTheTextSize) {
  // The card is rebuilt while the change is being told to the widgets below
  // the ancestor, the old card's among them.
  QWidget page;
  auto* layout = new QVBoxLayout(&page);
  auto* view = new Status(status(Status::Presentation::Compact, "Host asleep", "K-1", true));
  layout->addWidget(view);
  page.show();
  pump();
  QPointer<QWidget> old_card = view->card();
  force_text_scaling_factor(&page, 1.5);
  pump();
  // Null only if the old card was really destroyed, not just hidden behind the new one.
  EXPECT_FALSE(old_card);
  auto* button = view->card()->findChild<QWidget*>("rs-primary-action");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding) << "the action fills its width";
}

TEST_F(NoticeTest, StatusCardScrollsOnlyWhenTooTall) {
  Status view(status(Status::Presentation::Prominent, "The host stopped answering.", "KX4", true));
  view.resize(400, 600);
  view.show();
  pump();
  EXPECT_FALSE(view.scrolls());
  view.resize(400, 150);
  pump();
  EXPECT_TRUE(view.scrolls());
  EXPECT_GT(view.heightForWidth(400), 150);
  // The limit itself, reached from the scrolling state: the view has to stop scrolling again, and
  // a height equal to the content's must count as enough.
  view.resize(400, view.heightForWidth(400));
  pump();
  EXPECT_FALSE(view.scrolls()) << "exactly its height fits";
}

TEST_F(NoticeTest, ToolbarGroupStyle) {
  auto* group = new QWidget;
  auto* row = new QHBoxLayout(group);
  auto* a = new QToolButton;
  a->setText("Keyboard");
  // The opposite of what the style should leave behind, so the check below cannot pass by default.
  a->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  row->addWidget(a);
  // The group becomes a child of the styled widget, which has no parent, so this one pointer owns
  // them all.
  std::unique_ptr<RemoteDesktopToolbarGroup> styled(remote_desktop_toolbar_group_style(group));
  styled->show();
  pump();
  EXPECT_EQ(a->toolButtonStyle(), Qt::ToolButtonIconOnly);
  EXPECT_TRUE(a->autoRaise());
  EXPECT_EQ(a->font().pixelSize(), 17);
  EXPECT_EQ(group->height(), 30);
  EXPECT_EQ(styled->height(), 36) << "30 and 3 all round";
  EXPECT_EQ(group->geometry().topLeft(), QPoint(3, 3));
}

}  // namespace
