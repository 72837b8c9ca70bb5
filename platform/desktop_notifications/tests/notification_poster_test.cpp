/*
 * Posts notices to a mock notification server on a private bus and checks the calls it recorded,
 * or posts where nobody can answer. The fixture starts the bus for each test but leaves the server
 * to the test, and drives each coroutine on its own io_context. The checks search the printed call
 * log for quoted strings and typed values.
 */
#include "desktop_notifications/notification_poster.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/io_context.hpp>

#include "bus_fixture/bus_fixture.hpp"
#include "coroutine_harness/drive.hpp"

namespace {

using namespace std::chrono_literals;
using coroutine_harness::drive;
using desktop_notifications::Notice;

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

class NotificationPosterTest : public ::testing::Test {
 protected:
  void start_server() {
    server = bus.start({bus_fixture::kDebianPython, "-m", "dbusmock", "--template", "notification_daemon"}, kName);
  }
  void post(Notice n) {
    desktop_notifications::NotificationPoster poster(dbus::BusAddress::at(bus.address()), io.get_executor());
    drive(io, poster.post(std::move(n)), 20s);
  }
  // The log covers every Notify call so far, so a second reading still holds the first notice.
  std::string calls() { return bus.call(kName, kPath, "org.freedesktop.DBus.Mock.GetMethodCalls", {"string:Notify"}); }

  bus_fixture::PrivateBus bus;
  // Declared after the bus, so it is destroyed before the bus it was started on.
  bus_fixture::Process server;
  boost::asio::io_context io;
};

TEST_F(NotificationPosterTest, EachNoticeIsItsOwnNotificationWithItsSoundRule) {
  start_server();
  post({"One of your devices", "is connected with Remote Login", true});
  auto first = calls();
  EXPECT_NE(first.find("\"Kestrune Ambrel\""), std::string::npos) << first;
  EXPECT_NE(first.find("uint32 0"), std::string::npos) << first;
  EXPECT_NE(first.find("\"One of your devices\""), std::string::npos) << first;
  EXPECT_NE(first.find("\"is connected with Remote Login\""), std::string::npos) << first;
  EXPECT_NE(first.find("\"sound-name\""), std::string::npos) << first;
  EXPECT_NE(first.find("\"message-new-instant\""), std::string::npos) << first;
  EXPECT_EQ(first.find("suppress-sound"), std::string::npos) << first;

  // A name with markup characters travels unchanged, in the title.
  post({"Ann <b>&", "has disconnected", false});
  auto both = calls();
  auto title = both.find("\"Ann <b>&\"");
  ASSERT_NE(title, std::string::npos) << both;
  // Cut from the second title onwards; otherwise the first notice's sound name would be found here
  // too.
  auto second = both.substr(title);
  EXPECT_NE(second.find("\"suppress-sound\""), std::string::npos) << both;
  EXPECT_NE(second.find("boolean true"), std::string::npos) << both;
  EXPECT_EQ(second.find("message-new-instant"), std::string::npos) << both;
  int fresh = 0;
  // Counts the replaces_id arguments: two notices must give two zeros, which shows the second did
  // not replace the first.
  for (auto at = both.find("uint32 0"); at != std::string::npos; at = both.find("uint32 0", at + 1)) ++fresh;
  EXPECT_EQ(fresh, 2) << both;
}

// start_server() is not called, so the first notice finds a bus without a server, and the second
// finds no bus.
TEST_F(NotificationPosterTest, WithoutAServerOrABusTheNoticeIsDropped) {
  post({"A guest", "is viewing your screen", true});
  desktop_notifications::NotificationPoster nowhere(dbus::BusAddress::at("unix:path=/nonexistent/kestrune-test-bus"),
                                                    io.get_executor());
  // Both come back (drive fails the test otherwise) without an error.
  drive(io, nowhere.post({"A guest", "has disconnected", false}), 20s);
}

}  // namespace
