/*
 * Checks delivery of the notices over a private bus, with posts from this process and from a
 * separate dbus-send process. The helpers drive each coroutine on the fixture's io_context under a
 * time limit. That a notice did not arrive is shown by waiting briefly and then aborting the wait.
 */
#include "switch_signal/notification_stream.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/io_context.hpp>

#include "bus_fixture/bus_fixture.hpp"
#include "coroutine_harness/drive.hpp"
#include "switch_signal/switch_signal_client.hpp"

namespace {

using namespace std::chrono_literals;
using coroutine_harness::drive;
using switch_signal::Notification;

class NotificationStreamTest : public ::testing::Test {
 protected:
  dbus::BusAddress address() const { return dbus::BusAddress::at(bus.address()); }
  switch_signal::NotificationStream open(Notification n) {
    return drive(io, switch_signal::notification_stream(address(), io.get_executor(), n), 20s);
  }
  void post(Notification n) { drive(io, switch_signal::post_notification(address(), io.get_executor(), n), 20s); }
  // Another process posts, as the menu or the main product would.
  void send_with_dbus_send(std::string member_name) {
    bus_fixture::Spawn what;
    // dbus-send takes interface and member as one word, so "switch" is sent as kInterface followed
    // by ".switch". Without a destination the signal goes to every listener that matches.
    what.argv = {"dbus-send", "--bus=" + bus.address(), "--type=signal", std::string(switch_signal::kPath),
                 std::string(switch_signal::kInterface) + "." + member_name};
    auto p = bus_fixture::spawn(what);
    ASSERT_EQ(p.wait(), 0);
  }
  bool delivered(switch_signal::NotificationStream& s) { return drive(io, s.next(), 10s); }
  // Whether a delivery is waiting: the stream is asked, and the answer must come within a short while.
  bool has_pending(switch_signal::NotificationStream& s) {
    // next() would wait without end when nothing comes, so it runs as a task that can be aborted.
    // Only its finishing is checked: an ended stream counts as well, and a delivery found here is
    // used up.
    auto task = runtime::spawn<bool>(io.get_executor(), s.next());
    coroutine_harness::drive_for(io, 100ms);
    if (task.is_finished()) return true;
    task.abort();
    // Lets the aborted wait unwind before the caller uses the stream again, since a stream takes
    // one consumer at a time.
    coroutine_harness::drive_for(io, 10ms);
    return false;
  }

  bus_fixture::PrivateBus bus;
  boost::asio::io_context io;
};

TEST_F(NotificationStreamTest, EveryConsumerRegisteredBeforeAPostSeesItOnce) {
  auto first = open(Notification::Switch);
  auto second = open(Notification::Switch);
  ASSERT_TRUE(first.registered());
  send_with_dbus_send("switch");
  EXPECT_TRUE(delivered(first));
  EXPECT_TRUE(delivered(second));
  // The one delivery was taken above, so a second would mean the post arrived twice.
  EXPECT_FALSE(has_pending(first));
}

TEST_F(NotificationStreamTest, AStreamOpenedAfterAPostDoesNotSeeIt) {
  post(Notification::Switch);
  auto late = open(Notification::Switch);
  EXPECT_FALSE(has_pending(late));
  // Shows that the stream was listening all along, and that it still works after the aborted wait.
  post(Notification::Switch);
  EXPECT_TRUE(delivered(late));
}

TEST_F(NotificationStreamTest, EachStreamHearsOnlyItsOwnNotice) {
  auto left = open(Notification::Left);
  auto sw = open(Notification::Switch);
  post(Notification::Leave);
  post(Notification::Switch);
  // The switch arrived after the leave request, so the leave has been routed by now.
  EXPECT_TRUE(delivered(sw));
  EXPECT_FALSE(has_pending(left));
  // Proves the "left" stream can hear its own notice, so its silence above was not a dead
  // registration.
  send_with_dbus_send("left");
  EXPECT_TRUE(delivered(left));
}

TEST_F(NotificationStreamTest, TheSwitchClientPostsWhatItsPostingsHear) {
  switch_signal::AmbrelSwitchSignalClient client(address(), io.get_executor());
  auto postings = drive(io, client.postings(), 20s);
  drive(io, client.post(), 20s);
  EXPECT_TRUE(delivered(postings));
}

TEST_F(NotificationStreamTest, WithoutABusThePostIsDroppedAndTheStreamHasEnded) {
  auto nowhere = dbus::BusAddress::at("unix:path=/nonexistent/kestrune-test-bus");
  drive(io, switch_signal::post_notification(nowhere, io.get_executor(), Notification::Switch), 20s);
  auto stream = drive(io, switch_signal::notification_stream(nowhere, io.get_executor(), Notification::Switch), 20s);
  EXPECT_FALSE(stream.registered());
  // With no connection, next() answers false at once instead of waiting for the time limit.
  EXPECT_FALSE(delivered(stream));
}

}  // namespace
