/*
 * Drives both ends of the handover between two starts of the app over a private message bus, in
 * one thread and on one io_context. The copy that holds the instance lock serves requests on the
 * lock's own bus connection; a second start reaches it through the bus address alone. Requests are
 * tried before and after serving begins.
 */
#include "ambrel_app/app_handover.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "ambrel_hosting/instance_lock.hpp"
#include "bus_fixture/bus_fixture.hpp"
#include "coroutine_harness/drive.hpp"
#include "runtime/clock.hpp"

namespace ambrel_app {
namespace {

using coroutine_harness::drive;

class HandoverTest : public ::testing::Test {
 protected:
  dbus::BusAddress address() const { return dbus::BusAddress::at(bus.address()); }

  bus_fixture::PrivateBus bus;
  // Declared after the bus, so it is destroyed first, while the bus still exists.
  boost::asio::io_context io;
};

TEST_F(HandoverTest, ASecondStartReachesTheCopyThatHoldsTheInstanceName) {
  // Nobody runs yet: a handed-over link goes nowhere, and says so.
  EXPECT_FALSE(drive(io, hand_over_redeem(address(), io.get_executor(), "https://x#y")));

  auto lock = drive(io, ambrel_hosting::InstanceLock::acquire(std::nullopt, address(), io.get_executor()));
  // Serving needs the lock's bus connection, so holding the lock without one is not enough here.
  ASSERT_TRUE(lock && lock->name_connection());
  // The handlers capture these three locals by reference; declared before `served`, they outlive
  // it.
  int shows = 0;
  ShownAgain shown = ShownAgain::TrayIcon;
  std::vector<std::string> links;
  auto served = drive(io, serve_handover(*lock->name_connection(),
                                         {.show_menu_bar_item =
                                              [&] {
                                                ++shows;
                                                return shown;
                                              },
                                          .redeem = [&](std::string link) { links.push_back(std::move(link)); }}));
  ASSERT_TRUE(served) << served.error().report();

  // The second start learns what the running copy shows, and says it.
  for (const auto what : {ShownAgain::TrayIcon, ShownAgain::ShareWindow}) {
    // The handler reads this variable at call time, so the second pass must answer ShareWindow
    // without serving again.
    shown = what;
    auto asked = drive(io, ask_to_show_menu_bar_item(address(), io.get_executor()));
    ASSERT_TRUE(asked) << asked.error().report();
    EXPECT_EQ(*asked, what);
  }
  auto handed = drive(io, hand_over_redeem(address(), io.get_executor(), "https://kestrune.net/ambrel/invite#a"));
  EXPECT_TRUE(handed) << handed.error().report();
  // One call per pass of the loop: handing over a link shows nothing.
  EXPECT_EQ(shows, 2);
  // The link tried before anyone served is absent, so it was not kept for later delivery.
  EXPECT_EQ(links, std::vector<std::string>{"https://kestrune.net/ambrel/invite#a"});
}

}  // namespace
}  // namespace ambrel_app
