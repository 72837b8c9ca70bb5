// The desktop's appearance handed to the design system on the main thread.
#include "ambrel_app/desktop_appearance.hpp"

#include <gtest/gtest.h>

#include <QApplication>

#include "design_system/palette.hpp"
#include "ui_runtime/test_pump.hpp"
#include "ui_test_support/application.hpp"

namespace ambrel_app {
namespace {

using design_system::ColorScheme;
using design_system::SystemAppearance;
using desktop_portal::Appearance;

// The watch's starting value must arrive without a send, a later value must replace it, and
// closing the watch must end the task.
TEST(FollowDesktopAppearance, HandsEveryValueToTheDesignSystemOnTheMainThread) {
  ui_test_support::application();
  auto [tx, rx] = runtime::watch<Appearance>(Appearance{true, false, 1.0});
  auto task = follow_desktop_appearance(rx);
  ASSERT_TRUE(ui_runtime::pump_until_idle());
  EXPECT_EQ(design_system::system_appearance(), (SystemAppearance{ColorScheme::Dark, false, 1.0}));
  // The dark scheme has to reach Qt's application palette too, not just the stored appearance.
  EXPECT_EQ(QApplication::palette().color(QPalette::Window),
            design_system::dark_palette().color(QPalette::Window));
  // All three fields differ from the first value, so a field left behind would show.
  tx.send({false, true, 2.0});
  ASSERT_TRUE(ui_runtime::pump_until_idle());
  EXPECT_EQ(design_system::system_appearance(), (SystemAppearance{ColorScheme::Light, true, 2.0}));
  // The watch closes: the follower ends by itself.
  { auto closing = std::move(tx); }
  ASSERT_TRUE(ui_runtime::pump_until_idle());
  EXPECT_TRUE(task.is_finished());
  // The appearance outlives this test, so the default goes back for whatever runs next in the
  // process.
  design_system::set_system_appearance({});
}

}  // namespace
}  // namespace ambrel_app
