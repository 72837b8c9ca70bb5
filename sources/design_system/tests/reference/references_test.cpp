// Reference images, light and dark, of the form, the grouped list, the
// spinners, the loading view and every symbol. Run under the Xvfb wrapper
// (ctest: design_system.references@1x and @2x).
#include <gtest/gtest.h>

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleFactory>

#include <memory>

#include "design_system/activity_indicator.hpp"
#include "design_system/environment.hpp"
#include "design_system/escaping.hpp"
#include "design_system/form.hpp"
#include "design_system/palette.hpp"
#include "design_system/symbols.hpp"
#include "design_system/text_styles.hpp"
#include "runtime/clock.hpp"
#include "ui_runtime/test_pump.hpp"
#include "ui_test_support/application.hpp"
#include "ui_test_support/reference_image.hpp"
#include "reference_fixture.hpp"

namespace {

using namespace design_system;
using design_system_references::References;

// The text goes through set_plain_text() because a QLabel left to itself guesses whether a string
// is rich text. The label has no parent yet; whatever layout it is put in gives it one.
QLabel* text(const QString& s, TextStyle style = TextStyle::Body) {
  auto* l = new QLabel;
  set_plain_text(l, s);
  l->setFont(font(style));
  return l;
}

// The stretch pushes the trailing widget to the far end. A `max_width` of 0 leaves the width to
// the form; any positive value becomes a fixed width, not just a limit.
QWidget* labelled_row(const QString& title, QWidget* trailing, int max_width = 0) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(text(title));
  layout->addStretch(1);
  if (trailing != nullptr) layout->addWidget(trailing);
  if (max_width > 0) row->setFixedWidth(max_width);
  return row;
}

TEST_P(References, Form) {
  AppForm form([](AppContentBuilder& b) {
    b.section("host")
        .header(text("This Computer", TextStyle::Headline))
        .header(text("Reachable from anywhere", TextStyle::Footnote))
        .row(labelled_row("Name", text("workstation")))
        .row(labelled_row("Address", text("kx4…q8.ambrel")))
        .plain_row(text("A plain row, shown as it is", TextStyle::Footnote))
        .footer(text("Peers find this computer through signed records.", TextStyle::Footnote));
    // A row fixed at 220 in a form 460 wide shows where content stands that does not fill its
    // section.
    b.section("narrow").row(labelled_row("Narrow", new QPushButton("Share"), 220));
    b.section("plain").plain_row(text("Plain one")).plain_row(text("Plain two"));
  });
  form.resize(460, 430);
  EXPECT_TRUE(check(form, "form"));
}

TEST_P(References, GroupedList) {
  AppGroupedList list([](AppContentBuilder& b) {
    b.section().header(text("People", TextStyle::Headline)).row(text("Alice")).row(text("Bob")).row(text("Carol"));
  });
  QWidget frame;
  auto* layout = new QVBoxLayout(&frame);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->addWidget(&list);
  list.setParent(&frame);
  frame.resize(320, 220);
  EXPECT_TRUE(check(frame, "grouped-list"));
  // Both widgets are on the stack and `frame` is destroyed first. A parent deletes its children,
  // so `list` has to be taken out before that, or it would be destroyed twice.
  list.setParent(nullptr);
}

TEST_P(References, Spinners) {
  QWidget frame;
  auto* layout = new QHBoxLayout(&frame);
  layout->addWidget(new ActivityIndicator(ActivityIndicator::Size::Compact));
  layout->addWidget(new ActivityIndicator(ActivityIndicator::Size::Regular));
  auto* still = new QWidget;
  auto* still_layout = new QHBoxLayout(still);
  still_layout->setContentsMargins(0, 0, 0, 0);
  still_layout->addWidget(new ActivityIndicator(ActivityIndicator::Size::Compact));
  still_layout->addWidget(new ActivityIndicator(ActivityIndicator::Size::Regular));
  // Forced on the inner widget only: the picture holds both sizes with motion and both without it.
  force_reduce_motion(still, true);
  layout->addWidget(still);
  auto* delayed = new DelayedActivityIndicator("Loading");
  delayed->setFixedSize(60, 60);
  layout->addWidget(delayed);
  frame.resize(240, 80);
  // Shown before the clock moves, so that the delayed indicator is on screen while its waiting
  // time passes.
  frame.show();
  ui_runtime::pump_until_idle();
  // The delayed one appears at 0.5 s and has faded in by 0.7 s.
  for (int ms : {500, 100, 100}) {
    // In each step the clock moves first, then the pump runs what has become due, then the tick
    // brings the animations up to that time. The clock starts 300 ms past a whole second, so after
    // 500 + 100 + 100 ms it stands on a whole second.
    clock_.advance(std::chrono::milliseconds(ms));
    ui_runtime::pump_until_idle();
    ui_runtime::FrameTicker::instance().tick();
  }
  EXPECT_TRUE(check(frame, "spinners"));
}

TEST_P(References, LoadingView) {
  LoadingStateView view("Loading people…");
  view.resize(240, 160);
  EXPECT_TRUE(check(view, "loading"));
}

TEST_P(References, Symbols) {
  QWidget sheet;
  auto* grid = new QGridLayout(&sheet);
  grid->setSpacing(6);
  // The sheet follows the list of names, so adding, removing or reordering a symbol changes this
  // reference image.
  const QStringList names = symbol_names();
  for (int i = 0; i < names.size(); ++i) {
    auto* view = new SymbolView(names[i], 24);
    view->setToolTip(plain_tool_tip(names[i]));
    // Seven to a row: index 9 goes to row 1, column 2.
    grid->addWidget(view, i / 7, i % 7);
  }
  auto* graphite = new SymbolView("macbook", 24);
  graphite->set_color(AppGraphiteStyle{}.resolve(GetParam()));
  // Always below the last row in use: 15 names end in row 2 and give row 3, while 14 end in row 1
  // and also give row 3, with row 2 left empty.
  grid->addWidget(graphite, names.size() / 7 + 1, 0);
  auto* accented = new SymbolView("point.3.filled.connected.trianglepath.dotted", 24);
  accented->set_color(accent(GetParam()));
  grid->addWidget(accented, names.size() / 7 + 1, 1);
  EXPECT_TRUE(check(sheet, "symbols"));
}

// Every test runs once for each scheme, and the scheme's name ends the test's name.
INSTANTIATE_TEST_SUITE_P(Schemes, References, ::testing::Values(ColorScheme::Light, ColorScheme::Dark),
                         design_system_references::scheme_name);

}  // namespace
