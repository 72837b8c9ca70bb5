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
#include <QVBoxLayout>
#include <iostream>

#include "design_system/clamped_text.hpp"
#include "design_system/environment.hpp"
#include "design_system/glass_notice.hpp"
#include "design_system/text_styles.hpp"
#include "runtime/clock.hpp"
#include "ui_runtime/frame_ticker.hpp"
#include "ui_runtime/test_pump.hpp"
#include "ui_test_support/application.hpp"

namespace {

using namespace design_system;
using namespace std::chrono_literals;

class NoticeTest : public ::testing::Test {
 protected:
  NoticeTest() : scoped_(clock_) { ui_test_support::application(); }
  ~NoticeTest() override { ui_runtime::pump_until_idle(); }
  void pump() { ui_runtime::pump_until_idle(); }
  void advance(runtime::Duration d) {
    clock_.advance(d);
    pump();
    ui_runtime::FrameTicker::instance().tick();
  }
  runtime::ManualClock clock_;
  runtime::ScopedClock scoped_;
};

TEST_F(NoticeTest, AccessibilitySizeGivesMoreLinesAndASmallerRadius) {
  QWidget page;
  auto* layout = new QVBoxLayout(&page);
  auto* n = new GlassNotice({"A very long title that cannot fit on one line of the notice and is cut in the middle of it, keeping its start and end",
                             "detail", {}, {}, {}});
  layout->addWidget(n);
  page.setFixedWidth(300);
  const int before = n->heightForWidth(268);
  force_text_scaling_factor(&page, 1.5);
  EXPECT_EQ(n->title_text()->max_lines(), 3);
  EXPECT_GT(n->heightForWidth(268), before);
  EXPECT_EQ(n->corner_radius(), 22);
}

}  // namespace
