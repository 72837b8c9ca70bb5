// Widgets on the offscreen platform: form outlines, accessibility, environment
// overrides, spinners on the manual clock, settled size, focus, escaping and
// symbols.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

#include "design_system/accessibility.hpp"
#include "design_system/activity_indicator.hpp"
#include "design_system/environment.hpp"
#include "design_system/escaping.hpp"
#include "design_system/form.hpp"
#include "design_system/initial_focus.hpp"
#include "design_system/palette.hpp"
#include "design_system/settled_size.hpp"
#include "design_system/symbols.hpp"
#include "diagnostics/issue.hpp"
#include "runtime/clock.hpp"
#include "ui_runtime/frame_ticker.hpp"
#include "ui_runtime/test_pump.hpp"
#include "ui_test_support/application.hpp"
#include "clocked_widget_test.hpp"

namespace {

using namespace design_system;
using namespace std::chrono_literals;

// A manual clock 1000 hours after the spinner's 2001 epoch (a step boundary).
class WidgetTest : public design_system_tests::ClockedWidgetTest {
 protected:
  // 1000 h is 3,600,000 s, or 40,000,000 steps of 90 ms. That is a multiple of 10, so tests start
  // at index 0 with a full step ahead of them.
  WidgetTest() : ClockedWidgetTest(runtime::WallTime(std::chrono::seconds(978'307'200)) + 1000h) {}
};

// The fixed size keeps outline arithmetic independent of fonts. The label has no parent yet, so
// whoever places it must take ownership.
QLabel* row_of_width(const char* text, int width) {
  auto* l = new QLabel(QString::fromLatin1(text));
  l->setFixedSize(width, 20);
  return l;
}

// The ancestor must really contain w, as mapTo requires. The result is a QRectF, whose bottom() is
// top plus height, so edges can be compared without the off-by-one of QRect.
QRectF bounds_in(const QWidget* w, const QWidget* ancestor) {
  return QRectF(w->mapTo(ancestor, QPoint(0, 0)), QSizeF(w->size()));
}

// All sections share one horizontal band, from the leftmost row edge to the rightmost, widened by
// 10 on each side. With rows spanning 50 to 150 and 10 to 70, the band is 10 to 150, giving x 0
// and width 160. Vertically each section keeps its own span plus 10 above and below: rows from 40
// to 100 give y 30 and height 80.
TEST(SectionOutlines, GeometryFromTable) {
  struct Case {
    const char* what;
    // One entry per section, in display order, with the rectangles of its rows. A section with no
    // rows adds nothing to the band and is left out of the result.
    std::vector<PublishedRows> gathered;
    std::vector<SectionOutline> expected;
  };
  const Case cases[] = {
      {"nothing published", {}, {}},
      {"one row: its height plus 20",
       {{"a", {QRectF(30, 40, 200, 20)}}},
       {{"a", QRectF(20, 30, 220, 40)}}},
      {"two widths share the widest band",
       {{"a", {QRectF(30, 40, 200, 20), QRectF(30, 80, 120, 20)}}, {"b", {QRectF(30, 150, 300, 30)}}},
       {{"a", QRectF(20, 30, 320, 80)}, {"b", QRectF(20, 140, 320, 50)}}},
      {"a row further left moves every band's left edge",
       {{"a", {QRectF(50, 0, 100, 10)}}, {"b", {QRectF(10, 100, 60, 10)}}},
       {{"a", QRectF(0, -10, 160, 30)}, {"b", QRectF(0, 90, 160, 30)}}},
      {"an empty section gets none",
       {{"a", {}}, {"b", {QRectF(0, 0, 10, 10)}}},
       {{"b", QRectF(-10, -10, 30, 30)}}},
  };
  for (const auto& c : cases) EXPECT_EQ(section_outlines(c.gathered), c.expected) << c.what;
}

class FormTest : public WidgetTest {
 protected:
  // The widths are chosen to tell the rules apart: 300 sets the band, the 150 wide button must be
  // stretched to it, and the 400 wide plain row must not widen it.
  void build() {
    // The builder runs while the form is being constructed, so the widget pointers it stores can
    // be used as soon as make_unique returns.
    form_ = std::make_unique<AppForm>([this](AppContentBuilder& b) {
      b.section("wide").header(header_a_ = new QLabel("First")).header(header_b_ = new QLabel("Second"))
          .row(wide1_ = row_of_width("wide one", 300)).row(wide2_ = row_of_width("wide two", 300))
          .plain_row(plain_ = row_of_width("plain", 400));
      b.section("narrow").row(button_ = new QPushButton("Press")).footer(footer_ = new QLabel("Footer"));
      b.section("plain-only").plain_row(row_of_width("p1", 250)).plain_row(row_of_width("p2", 250));
    });
    button_->setFixedSize(150, 24);
    // The height is kept small so that the content overflows and the scrolling test has somewhere
    // to scroll.
    form_->resize(500, 220);
    form_->show();
    // Layout has to settle before geometry or outlines are read.
    pump();
  }
  // Owns the form and, through the widget tree, the widgets behind the raw pointers below, which
  // are valid only while it lives.
  std::unique_ptr<AppForm> form_;
  QLabel* header_a_ = nullptr;
  QLabel* header_b_ = nullptr;
  QLabel* footer_ = nullptr;
  QWidget* wide1_ = nullptr;
  QWidget* wide2_ = nullptr;
  QWidget* plain_ = nullptr;
  QPushButton* button_ = nullptr;
};

TEST_F(FormTest, OutlinesSpanTheWidestRowsAndSkipPlainRows) {
  build();
  auto* content = form_->content();
  const auto& outlines = content->outlines();
  // Must stop on failure, as the checks below index both outlines.
  ASSERT_EQ(outlines.size(), 2u) << "the plain-only section has no outline";
  const QRectF w1 = bounds_in(wide1_, content);
  const QRectF w2 = bounds_in(wide2_, content);
  const QRectF b = bounds_in(button_, content);
  EXPECT_EQ(outlines[0].section, "wide");
  // The width is 300 for the rows plus 10 on each side. The height runs from 10 above the first
  // row to 10 below the second.
  EXPECT_EQ(outlines[0].rect, QRectF(w1.left() - 10, w1.top() - 10, 320, w2.bottom() - w1.top() + 20));
  EXPECT_EQ(outlines[1].section, "narrow");
  EXPECT_EQ(outlines[1].rect, QRectF(w1.left() - 10, b.top() - 10, 320, b.height() + 20))
      << "the narrow section takes the wide band";
  EXPECT_LT(outlines[0].rect.bottom(), bounds_in(plain_, content).top()) << "a plain row does not lengthen it";

  // Headers stack left-aligned 4 px apart; a section without headers has none.
  ASSERT_NE(content->header_stack("wide"), nullptr);
  // QRect::bottom() is y plus height minus 1, hence the extra 1. If the first header fills y 0 to
  // 15, its bottom is 15, and a second header at y 20 leaves 20 - 15 - 1 = 4.
  EXPECT_EQ(header_b_->y() - header_a_->geometry().bottom() - 1, 4);
  EXPECT_EQ(header_a_->x(), 0);
  EXPECT_EQ(content->header_stack("narrow"), nullptr);
  EXPECT_NE(content->footer_stack("narrow"), nullptr);
  EXPECT_EQ(content->footer_stack("wide"), nullptr);
}

TEST_F(FormTest, OutlinesFollowRowsThatHideResizeAndScroll) {
  build();
  auto* content = form_->content();
  // A hidden row must stop counting, which leaves wide1_ as the only row in its outline.
  wide2_->hide();
  pump();
  const QRectF w1 = bounds_in(wide1_, content);
  EXPECT_EQ(content->outlines()[0].rect.height(), w1.height() + 20) << "one visible row";

  wide1_->setFixedWidth(360);
  pump();
  // Read from the narrow section, whose own row did not change: its outline must still follow the
  // shared band, now 360 + 20.
  EXPECT_EQ(content->outlines()[1].rect.width(), 380);

  // Scrolled: the layer moves with the rows, so the outlines stay on them.
  form_->verticalScrollBar()->setValue(60);
  pump();
  // Guards the checks below. If the content fitted the viewport, the value would be clamped to 0
  // and they would pass without any scrolling.
  ASSERT_GT(form_->verticalScrollBar()->value(), 0);
  EXPECT_EQ(content->outline_layer()->geometry(), content->rect());
  const QRectF button_in_viewport = bounds_in(button_, form_->viewport());
  // Outlines are kept in content coordinates. Scrolling moves the content to a negative y, so
  // adding its position gives viewport coordinates, the same as for the button.
  const QRectF outline_in_viewport = content->outlines()[1].rect.translated(content->pos());
  EXPECT_EQ(outline_in_viewport.top(), button_in_viewport.top() - 10);
}

TEST_F(FormTest, ClicksPassThroughTheOutlineLayerWhichIsNotAccessible) {
  build();
  QSignalSpy clicked(button_, &QPushButton::clicked);
  const QPoint centre = button_->mapTo(form_->content(), button_->rect().center());
  // This is the real hit test, since childAt skips widgets that are transparent for mouse events.
  // The mouseClick below is sent straight to the button and would arrive even if the layer blocked
  // it.
  EXPECT_EQ(form_->content()->childAt(centre), button_) << "the layer lies over it but takes no hits";
  QTest::mouseClick(button_, Qt::LeftButton);
  EXPECT_EQ(clicked.count(), 1);

  auto* layer = form_->content()->outline_layer();
  ASSERT_NE(layer, nullptr);
  EXPECT_TRUE(layer->testAttribute(Qt::WA_TransparentForMouseEvents));
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(form_->content());
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->childCount(), 3) << "three sections, no layer";
  for (int i = 0; i < iface->childCount(); ++i) EXPECT_NE(iface->child(i)->object(), layer);
  // -1 means not a child, so the layer cannot be reached from its own side either.
  EXPECT_EQ(iface->indexOfChild(QAccessible::queryAccessibleInterface(layer)), -1);
}

// The list is filled through the same builder as a form, but its rows are not published and the
// layer is not even created, so callers must expect a null outline_layer().
TEST_F(WidgetTest, GroupedListPublishesNoOutlines) {
  AppGroupedList list([](AppContentBuilder& b) { b.section().row(new QLabel("a")).row(new QLabel("b")); });
  list.resize(300, 200);
  list.show();
  pump();
  EXPECT_TRUE(list.content()->published_rows().empty());
  EXPECT_TRUE(list.content()->outlines().empty());
  EXPECT_EQ(list.content()->outline_layer(), nullptr);
}

// The nearest ancestor with a forced value wins: leaf takes Dark from inner although the window is
// Light, and outside keeps the window's value. Both the style lookups and the widgets' actual
// palettes must follow.
TEST_F(WidgetTest, SubtreeForcedDarkInALightWindow) {
  QWidget window;
  auto* inner = new QWidget(&window);
  auto* leaf = new QLabel("x", inner);
  auto* outside = new QLabel("y", &window);
  force_color_scheme(&window, ColorScheme::Light);
  force_color_scheme(inner, ColorScheme::Dark);
  EXPECT_EQ(color_scheme(leaf), ColorScheme::Dark);
  EXPECT_EQ(color_scheme(outside), ColorScheme::Light);
  EXPECT_EQ(AppGraphiteStyle{}.resolve(leaf), QColor::fromRgb(142, 142, 142));
  EXPECT_EQ(AppSecondaryTextStyle{}.resolve(leaf), QColor::fromRgb(148, 148, 148));
  EXPECT_EQ(AppGraphiteStyle{}.resolve(outside), QColor::fromRgb(118, 118, 118));
  EXPECT_EQ(leaf->palette().color(QPalette::Base), dark_palette().color(QPalette::Base));
  EXPECT_EQ(outside->palette().color(QPalette::Base), light_palette().color(QPalette::Base));
  QColor secondary = leaf->palette().color(QPalette::WindowText);
  // The expected colour is the widget's own text colour at half its alpha, so it is derived from
  // the palette in force and not from a fixed grey.
  secondary.setAlphaF(secondary.alphaF() * 0.5f);
  EXPECT_EQ(secondary_foreground(leaf), secondary);

  // Text scaling is inherited in the same way as the scheme, and a factor of 1.5 already counts as
  // an accessibility size.
  force_text_scaling_factor(inner, 1.5);
  EXPECT_TRUE(uses_accessibility_text_size(leaf));
  EXPECT_FALSE(uses_accessibility_text_size(outside));
  // The control tint changes nothing.
  EXPECT_EQ(app_control_tint(leaf), leaf);
}

TEST_F(WidgetTest, SpinnerStepsOnTheClockAndTwoSpinnersAgree) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* a = new ActivityIndicator(ActivityIndicator::Size::Compact);
  auto* b = new ActivityIndicator(ActivityIndicator::Size::Regular);
  layout->addWidget(a);
  layout->addWidget(b);
  EXPECT_EQ(a->sizeHint(), QSize(18, 18));
  EXPECT_EQ(b->sizeHint(), QSize(36, 36));
  window.show();
  pump();
  ASSERT_TRUE(a->animating());
  const int start = spinner_index(clock_.wall_now());
  // The sequence expected below starts at 1, which holds only if the clock begins on index 0.
  ASSERT_EQ(start, 0) << "the fixture starts on a step boundary";
  EXPECT_EQ(a->glyph(), QChar(spinner_glyphs[0]));

  std::vector<int> seen;
  for (int step = 1; step <= 11; ++step) {
    // Each 90 ms step is split in two so that the spinners are compared in the middle of a step as
    // well as on its boundary.
    advance(45ms);
    EXPECT_EQ(a->glyph(), b->glyph());
    advance(45ms);
    // Turns the glyph back into its index. A glyph that is not in the list gives the list's size,
    // which the comparison below rejects.
    seen.push_back(static_cast<int>(std::find(spinner_glyphs.begin(), spinner_glyphs.end(), a->glyph().unicode()) -
                                    spinner_glyphs.begin()));
    EXPECT_EQ(a->glyph(), b->glyph());
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1})) << "one step per 0.09 s, 9 wraps to 0";

  // A step starts a 0.07 s cross-fade.
  advance(90ms);
  // The clock is exactly on a step boundary, so the new glyph has only begun to fade in.
  EXPECT_LT(a->glyph_opacity(), 1.0);
  // 70 ms completes the fade and is still short of the next step at 90 ms, which would start
  // another.
  advance(70ms);
  EXPECT_EQ(a->glyph_opacity(), 1.0);

  window.hide();
  EXPECT_FALSE(a->animating());
  // The ticker is shared by the whole process, so it stops only when nothing is animating. Both
  // spinners were hidden with the window.
  EXPECT_FALSE(ui_runtime::FrameTicker::instance().running());
}

TEST_F(WidgetTest, SpinnerUnderReduceMotionShowsTheStillGlyph) {
  QWidget window;
  auto* a = new ActivityIndicator(ActivityIndicator::Size::Regular, &window);
  // Set on the window, not on the spinner, which has to pick it up from its ancestor.
  force_reduce_motion(&window, true);
  window.show();
  pump();
  EXPECT_FALSE(a->animating());
  EXPECT_EQ(a->glyph(), QChar(still_spinner_glyph));
  // One full step, which would change the glyph of a moving spinner.
  advance(90ms);
  EXPECT_EQ(a->glyph(), QChar(still_spinner_glyph));
  EXPECT_EQ(a->sizeHint(), QSize(36, 36));

  force_reduce_motion(&window, false);
  // No pump comes before this check: lifting the setting must restart the animation at once.
  EXPECT_TRUE(a->animating());
  EXPECT_NE(a->glyph(), QChar(still_spinner_glyph));
}

TEST_F(WidgetTest, DelayedSpinnerAppearsAfterHalfASecondAndFadesIn) {
  {
    // Removed at 0.4 s: never shown.
    auto view = std::make_unique<DelayedActivityIndicator>("Loading people");
    view->show();
    pump();
    advance(400ms);
    EXPECT_FALSE(view->is_spinner_visible());
    view.reset();
    // Takes the clock to 600 ms, past the moment the spinner would have appeared, to show that the
    // destroyed view leaves no timer behind.
    advance(200ms);
    EXPECT_EQ(clock_.pending_timers(), 0u);
  }
  DelayedActivityIndicator view("Loading people");
  view.show();
  pump();
  advance(400ms);
  EXPECT_FALSE(view.is_spinner_visible());
  EXPECT_FALSE(view.spinner()->isVisible());
  advance(100ms);
  EXPECT_TRUE(view.is_spinner_visible()) << "at 0.5 s";
  EXPECT_TRUE(view.spinner()->isVisible());
  // Becoming visible and becoming opaque are separate: the spinner is shown at opacity 0, then
  // fades in over 0.2 s.
  EXPECT_EQ(view.spinner_opacity(), 0.0);
  advance(100ms);
  EXPECT_GT(view.spinner_opacity(), 0.0);
  EXPECT_LT(view.spinner_opacity(), 1.0);
  advance(100ms);
  EXPECT_EQ(view.spinner_opacity(), 1.0) << "at 0.7 s the fade is over";

  // Hidden before its time: the wait starts anew on the next show.
  DelayedActivityIndicator again("x");
  again.show();
  pump();
  advance(300ms);
  again.hide();
  pump();
  again.show();
  pump();
  advance(300ms);
  // 600 ms have now passed since the first show, but only 300 ms since the second. A wait that
  // carried on through the hide would already have ended.
  EXPECT_FALSE(again.is_spinner_visible());
  advance(200ms);
  EXPECT_TRUE(again.is_spinner_visible());
}

// Each indicator is one accessible element that carries the label. The spinner inside is kept out
// of the tree, so a screen reader meets the message and no nameless child.
TEST_F(WidgetTest, IndicatorsAsAccessibleElements) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* delayed = new DelayedActivityIndicator("Loading people");
  auto* loading = new LoadingStateView("Fetching invites");
  layout->addWidget(delayed);
  layout->addWidget(loading);
  window.show();
  pump();
  auto* d = QAccessible::queryAccessibleInterface(delayed);
  // The clock has not moved since the show, so the delay is still running here.
  EXPECT_EQ(d->text(QAccessible::Name), "Loading people") << "named while the spinner is invisible";
  EXPECT_EQ(d->childCount(), 0);
  auto* l = QAccessible::queryAccessibleInterface(loading);
  EXPECT_EQ(l->text(QAccessible::Name), "Fetching invites");
  EXPECT_EQ(l->childCount(), 0);
  auto* w = QAccessible::queryAccessibleInterface(&window);
  for (int i = 0; i < w->childCount(); ++i) {
    // The spinners must not turn up as children of the window either, which would happen if they
    // were merely detached from their indicators.
    EXPECT_NE(w->child(i)->object(), loading->spinner());
    EXPECT_NE(w->child(i)->object(), delayed->spinner());
  }
}

TEST_F(WidgetTest, SettledSizeReportsOncePerPause) {
  // Declared before the view because the callback holds a reference to it and must not outlive it.
  std::vector<QSizeF> reports;
  auto view = std::make_unique<QWidget>();
  view->resize(100, 50);
  // Registered before the show, so the initial size is reported too, once it has settled.
  on_settled_size_change(view.get(), [&](QSizeF s) { reports.push_back(s); });
  view->show();
  pump();
  advance(249ms);
  EXPECT_TRUE(reports.empty());
  advance(1ms);
  ASSERT_EQ(reports, std::vector<QSizeF>{QSizeF(100, 50)}) << "once, 250 ms after it was shown";

  // Superseded at 100 ms: only the second size, 250 ms after it.
  reports.clear();
  view->resize(120, 50);
  pump();
  advance(100ms);
  view->resize(140, 60);
  pump();
  // 349 ms after the first resize, whose own wait would have ended at 250 ms. An empty list proves
  // it was cancelled.
  advance(249ms);
  EXPECT_TRUE(reports.empty());
  advance(1ms);
  EXPECT_EQ(reports, std::vector<QSizeF>{QSizeF(140, 60)});

  // The same size again does not restart the wait.
  reports.clear();
  view->resize(160, 60);
  pump();
  advance(200ms);
  view->resize(160, 60);
  pump();
  // 250 ms after the first resize to 160. If the repeated size had restarted the wait, the report
  // would come only at 450 ms.
  advance(50ms);
  EXPECT_EQ(reports, std::vector<QSizeF>{QSizeF(160, 60)});

  // Removed before its time: no call.
  reports.clear();
  view->resize(180, 60);
  pump();
  advance(100ms);
  // Destroys the view with 150 ms of its wait left. The clock then runs past that point.
  view.reset();
  advance(300ms);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST_F(WidgetTest, InitialFocusMovesOneTurnAfterTheShow) {
  for (bool enabled : {true, false}) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* first = new QLineEdit;
    auto* chosen = new QLineEdit;
    layout->addWidget(first);
    layout->addWidget(chosen);
    // Called before the show. The focus moves only when the event loop next runs, so focus set by
    // hand in between is overridden if enabled is true and kept if it is false.
    initial_focus(&window, chosen, enabled);
    window.show();
    // A widget has focus only while its window is active, so without this the hasFocus checks
    // would fail.
    QApplication::setActiveWindow(&window);
    // The user focuses another field during the first turn.
    first->setFocus();
    EXPECT_TRUE(first->hasFocus());
    pump();
    EXPECT_EQ(chosen->hasFocus(), enabled) << "enabled " << enabled;
    // Later changes are not undone.
    first->setFocus();
    pump();
    EXPECT_TRUE(first->hasFocus());
  }
}

// Sizes the widget to its content before grabbing it, so two equal images also mean equal text
// widths. One fixed pixel format keeps the comparison from failing on format alone.
QImage render(QWidget& w) {
  w.ensurePolished();
  w.adjustSize();
  return w.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

TEST_F(WidgetTest, OutsideTextShowsLiterally) {
  // The override U+202E is removed by isolate, while the Hebrew letters remain and cause the
  // isolates to be added.
  const QString name = QString::fromUtf16(u"Eve\u202Efdp.exe \u05D0\u05D1");
  const QString isolated = isolate(name);
  // Without isolates in the text, the rendering comparison at the end would prove nothing.
  ASSERT_TRUE(isolated.startsWith(QChar(0x2068)));
  for (const QString& text : {QString("A&B"), QString("<b>x</b>"), isolated}) {
    QLabel label;
    set_plain_text(&label, text);
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
    QMessageBox box;
    set_plain_text(&box, text, text);
    // QMessageBox offers no access to its labels, so they are found by the object names Qt gives
    // them internally. A change of those names in Qt would fail the assertion.
    auto* box_label = box.findChild<QLabel*>("qt_msgbox_label");
    ASSERT_NE(box_label, nullptr);
    EXPECT_EQ(box_label->textFormat(), Qt::PlainText);
    EXPECT_EQ(box_label->text(), text);
    auto* informative = box.findChild<QLabel*>("qt_msgbox_informativelabel");
    ASSERT_NE(informative, nullptr);
    EXPECT_EQ(informative->textFormat(), Qt::PlainText);
  }
  // Tags show as text: a plain label is far wider than the rendered bold "x".
  QLabel tags;
  set_plain_text(&tags, "<b>x</b>");
  QLabel rich("<b>x</b>");
  // The plain label shows all eight characters of the string and the rich one a single x, so a
  // factor of 3 leaves room for differences between fonts.
  EXPECT_GT(tags.sizeHint().width(), 3 * rich.sizeHint().width());

  // '&' stays: no mnemonic, the text shows one ampersand.
  QAction action(menu_text(u"A&B"));
  // Qt derives the icon text by stripping mnemonic markers: "A&&B" becomes "A&B", whereas an
  // unescaped "A&B" would become "AB".
  EXPECT_EQ(action.iconText(), "A&B");
  EXPECT_TRUE(action.shortcut().isEmpty());
  QPushButton button(menu_text(u"A&B"));
  // A single ampersand would have made Qt assign the button an Alt+B shortcut.
  EXPECT_TRUE(button.shortcut().isEmpty());

  // The isolates draw nothing: no missing-glyph box.
  QLabel with;
  set_plain_text(&with, isolated);
  QLabel without;
  // The same text as in the first label, with the override and both isolates left out.
  set_plain_text(&without, QString::fromUtf16(u"Evefdp.exe \u05D0\u05D1"));
  EXPECT_EQ(render(with), render(without));
}

TEST_F(WidgetTest, SymbolsRenderAndUnknownNamesReportAnIssue) {
  const QStringList names = symbol_names();
  // raw_value returns a string_view, so the length is passed along rather than relying on a
  // terminator.
  for (AppSymbol s : all_app_symbols()) EXPECT_TRUE(names.contains(QString::fromLatin1(raw_value(s).data(), static_cast<qsizetype>(raw_value(s).size()))));
  for (const char* n : {"macbook", "macmini", "macstudio", "macpro.gen3", "desktopcomputer", "xmark", "display",
                        "terminal", "point.3.connected.trianglepath.dotted",
                        "point.3.filled.connected.trianglepath.dotted", "arrow.counterclockwise",
                        "rectangle.split.2x1", "rectangle.split.1x2", "xmark.rectangle", "rectangle.2.swap",
                        "equal.square", "exclamationmark.triangle", "checkmark.circle"}) {
    EXPECT_TRUE(has_symbol(n)) << n;
  }
  // The checks above cover 33 distinct names, so the total also catches a symbol lost or added
  // among the rest. It has to be updated with the set.
  EXPECT_EQ(names.size(), 41);

  diagnostics::IssueCapture issues;
  // 24 logical pixels at a ratio of 2 make an image of 48 by 48 device pixels, so the loops below
  // run over device pixels.
  const QImage lock = render_symbol("lock.fill", 24, Qt::red, 2.0);
  EXPECT_EQ(lock.size(), QSize(48, 48));
  EXPECT_EQ(lock.devicePixelRatio(), 2.0);
  // Recoloured: every drawn pixel is red.
  bool drew = false;
  for (int y = 0; y < lock.height(); ++y) {
    for (int x = 0; x < lock.width(); ++x) {
      const QColor c = lock.pixelColor(x, y);
      // Fully transparent pixels carry no meaningful colour. Partly transparent edge pixels are
      // still checked and must be red too.
      if (c.alpha() == 0) continue;
      drew = true;
      EXPECT_EQ(c.toRgb().red(), 255);
      EXPECT_EQ(c.green(), 0);
    }
  }
  // An empty image would pass the colour loop without a single check.
  EXPECT_TRUE(drew);
  // Has to come before the unknown name is rendered, which adds an issue to the same capture.
  EXPECT_EQ(issues.count(), 0u);
  const QImage missing = render_symbol("no.such.symbol", 16, Qt::black);
  EXPECT_EQ(issues.messages(), std::vector<std::string>{"Unknown symbol \"no.such.symbol\""});
  // An unknown name still yields a drawn placeholder: the pixel near the top lies on the outline
  // of the square, and the one in the centre stays transparent.
  EXPECT_NE(missing.pixelColor(8, 2).alpha(), 0) << "an empty square";
  EXPECT_EQ(missing.pixelColor(8, 8).alpha(), 0);
  EXPECT_FALSE(symbol_icon("terminal", Qt::black).pixmap(QSize(16, 16)).isNull());
}

}  // namespace
