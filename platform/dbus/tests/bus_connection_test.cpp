/*
 * Tests BusConnection against a real bus that the fixture starts for each test. Connections and
 * coroutines run on one io_context, which moves only while drive or drive_for runs it, so a test
 * decides when work happens. Timeouts follow a manual clock that the test advances itself. The
 * cases cover calls and their errors, bad arguments, timeouts and cancellation, signals, served
 * objects, and the end of a connection from either side.
 */
#include "dbus/bus_connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <systemd/sd-bus.h>

#include "bus_fixture/bus_fixture.hpp"
#include "coroutine_harness/drive.hpp"
#include "runtime/clock.hpp"

namespace {

using namespace std::chrono_literals;
using coroutine_harness::drive;
using dbus::BusErrc;
using dbus::BusConnection;
using diagnostics::Result;

const dbus::MethodCall kListNames{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                                  {}};

class ConnectionTest : public ::testing::Test {
 protected:
  // Returns null after recording a failure, so each test has to assert the pointer before using
  // it.
  std::shared_ptr<BusConnection> connect() {
    auto c = drive(io, BusConnection::open(dbus::BusAddress::at(bus.address()), io.get_executor()));
    EXPECT_TRUE(c) << c.error().report();
    return c ? *c : nullptr;
  }
  // A second client that takes `name` and never reads its socket: calls to it get no answer.
  sd_bus* silent_peer(const char* name) {
    sd_bus* b = nullptr;
    // EXPECT is used because ASSERT returns without a value, which a function with a result can't
    // do.
    EXPECT_GE(sd_bus_new(&b), 0);
    EXPECT_GE(sd_bus_set_address(b, bus.address().c_str()), 0);
    // Makes sd-bus register with the bus through Hello, without which the bus would not let it own
    // a name. It must be set before the start.
    EXPECT_GE(sd_bus_set_bus_client(b, 1), 0);
    EXPECT_GE(sd_bus_start(b), 0);
    // This call blocks until the bus has answered, so the name is taken before the test goes on.
    // The caller must release the returned bus.
    EXPECT_GE(sd_bus_request_name(b, name, 0), 0);
    return b;
  }

  // Members are destroyed in reverse order: scope goes before the clock it refers to, and io
  // before the bus.
  bus_fixture::PrivateBus bus;
  boost::asio::io_context io;
  runtime::ManualClock clock;
  runtime::ScopedClock scope{clock};
};

TEST_F(ConnectionTest, CallsTheBusAndReadsTheReply) {
  auto c = connect();
  ASSERT_TRUE(c);
  // rfind with position 0 can only match at the start, so this checks for the leading colon that
  // unique names have.
  EXPECT_EQ(c->unique_name().rfind(":", 0), 0u) << c->unique_name();
  auto reply = drive(io, c->call(kListNames));
  ASSERT_TRUE(reply) << reply.error().report();
  EXPECT_EQ(reply->signature(), "as");
  auto names = reply->read_strings();
  ASSERT_TRUE(names);
  // The connection must find itself in the list, which shows the reply came from the bus it is
  // registered on.
  EXPECT_NE(std::find(names->begin(), names->end(), c->unique_name()), names->end());
  // Nothing is left to read, and a wrong type is refused without consuming.
  EXPECT_FALSE(reply->read_string());
}

TEST_F(ConnectionTest, ErrorRepliesKeepTheirName) {
  auto c = connect();
  ASSERT_TRUE(c);
  // Here the bus itself answers, reporting that the name it was asked about has no owner.
  auto reply = drive(io, c->call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetNameOwner", [](dbus::MessageWriter& w) { w.append_string("org.kestrune.Nobody"); }}));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is(BusErrc::RemoteError));
  EXPECT_EQ(dbus::remote_error_name(reply.error()), "org.freedesktop.DBus.Error.NameHasNoOwner");
  EXPECT_TRUE(dbus::is_service_missing(reply.error()));

  // This call is addressed to the absent name instead, and the bus may use another error name for
  // that. The test therefore checks the group through is_service_missing and not one exact name.
  auto missing = drive(io, c->call({"org.kestrune.Nobody", "/", "org.kestrune.Nobody", "Hello", {}}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(dbus::is_service_missing(missing.error())) << missing.error().report();
}

TEST_F(ConnectionTest, RefusesWhatDBusDoesNotAccept) {
  auto c = connect();
  ASSERT_TRUE(c);
  // An object path must begin with a slash. The call has to fail as InvalidArgument and not as an
  // error from the peer.
  auto bad_path = drive(io, c->call({"org.freedesktop.DBus", "not/a/path", "org.freedesktop.DBus", "ListNames", {}}));
  ASSERT_FALSE(bad_path);
  EXPECT_TRUE(bad_path.error().is(BusErrc::InvalidArgument));
  auto bad_string =
      drive(io, c->call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                         [](dbus::MessageWriter& w) { w.append_string(std::string("a\0b", 3)); }}));
  ASSERT_FALSE(bad_string);
  EXPECT_TRUE(bad_string.error().is(BusErrc::InvalidArgument));
  // The connection is still usable.
  EXPECT_TRUE(drive(io, c->call(kListNames)));
}

TEST_F(ConnectionTest, NoBusAtTheAddress) {
  // Nothing listens at this path, so open must fail with NoBus.
  auto c = drive(io, BusConnection::open(dbus::BusAddress::at("unix:path=/nonexistent/kestrune-test-bus"),
                                         io.get_executor()));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(BusErrc::NoBus));
}

TEST_F(ConnectionTest, TimesOutOnTheRuntimeClockAndCancelsCleanly) {
  auto c = connect();
  ASSERT_TRUE(c);
  sd_bus* peer = silent_peer("org.kestrune.Test.Silent");
  const dbus::MethodCall silent{"org.kestrune.Test.Silent", "/", "org.kestrune.Test", "Wait", {}};

  // The call runs as its own task, so the test can move the clock while it waits. The 100 ms after
  // it give the request time to go out and must not count towards the 5 s limit.
  auto task = runtime::spawn<Result<dbus::Message>>(io.get_executor(), c->call(silent, 5s));
  coroutine_harness::drive_for(io, 100ms);
  EXPECT_FALSE(task.is_finished());
  // 4 s is short of the 5 s limit, so the call must still be waiting after the loop has had a
  // chance to run.
  clock.advance(4s);
  coroutine_harness::drive_for(io, 20ms);
  EXPECT_FALSE(task.is_finished());
  // 4 s and 1 s make 5 s, so the timeout has to fire when the limit is reached exactly, not only
  // after it.
  clock.advance(1s);
  auto r = drive(io, task.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(BusErrc::TimedOut));

  // A cancelled call ends with the cancellation error and leaves the connection working.
  auto cancelled = runtime::spawn<Result<dbus::Message>>(io.get_executor(), c->call(silent));
  // Gets the call under way first, so that abort hits one that is waiting for its reply.
  coroutine_harness::drive_for(io, 50ms);
  cancelled.abort();
  auto end = drive(io, cancelled.wait());
  EXPECT_TRUE(end.cancelled());
  EXPECT_TRUE(drive(io, c->call(kListNames)));
  sd_bus_flush_close_unref(peer);
}

TEST_F(ConnectionTest, SubscriptionsSeeEverySignalSentAfterTheyReturn) {
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(a && b);
  // The filter names sender, path, interface and member. Signals are sent as soon as this returns,
  // so the subscription must already be in force by then.
  auto sub = drive(io, a->subscribe({b->unique_name(), "/org/kestrune/Test", "org.kestrune.Test", "Changed"}));
  ASSERT_TRUE(sub) << sub.error().report();
  // Not matched: another member, then another path.
  ASSERT_TRUE(drive(io, b->emit_signal("/org/kestrune/Test", "org.kestrune.Test", "Other")));
  ASSERT_TRUE(drive(io, b->emit_signal("/org/kestrune/Else", "org.kestrune.Test", "Changed")));
  for (std::uint32_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(drive(io, b->emit_signal("/org/kestrune/Test", "org.kestrune.Test", "Changed",
                                         [i](dbus::MessageWriter& w) { w.append_uint32(i).append_string("x"); })));
  }
  // All signals were sent before the first read, so they had to be queued. The first one read must
  // carry 1: had either unmatched signal slipped through, it would come out here ahead of it.
  for (std::uint32_t i = 1; i <= 3; ++i) {
    auto m = drive(io, sub->next());
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->is_signal("org.kestrune.Test", "Changed"));
    EXPECT_EQ(m->path(), "/org/kestrune/Test");
    EXPECT_EQ(m->read_uint32().value_or(0), i);
    EXPECT_EQ(m->read_string().value_or(""), "x");
  }
  // Three queued signals must fit without loss.
  EXPECT_EQ(sub->dropped(), 0u);
}

TEST_F(ConnectionTest, ServedCallsAreAnsweredOrRefusedUntilTheExportIsDropped) {
  auto server = connect();
  auto client = connect();
  ASSERT_TRUE(server && client);
  // The handler refers to this vector, so it is declared ahead of the export and outlives it.
  std::vector<std::string> heard;
  // The handler reads its arguments from call and writes the answer to reply. Returning nullopt
  // sends that reply, and a CallRefusal sends an error with its name and text.
  auto served = drive(io, server->serve("/org/kestrune/Test", "org.kestrune.Test",
                                        [&](dbus::Message& call, dbus::MessageWriter& reply)
                                            -> std::optional<dbus::CallRefusal> {
                                          auto text = call.read_string();
                                          if (call.member() != "Echo" || !text) {
                                            return dbus::CallRefusal{"org.kestrune.Test.Refused", "not that"};
                                          }
                                          heard.push_back(*text);
                                          reply.append_string(*text + "!");
                                          return std::nullopt;
                                        }));
  ASSERT_TRUE(served) << served.error().report();
  auto call = [&](std::string path, std::string interface, std::string member) {
    // Client and server share io, so driving the client's call also lets the server's handler run.
    // With a blocking client call, the two would wait for each other.
    return drive(io, client->call({server->unique_name(), std::move(path), std::move(interface), std::move(member),
                                   [](dbus::MessageWriter& w) { w.append_string("hi"); }}));
  };

  auto echo = call("/org/kestrune/Test", "org.kestrune.Test", "Echo");
  ASSERT_TRUE(echo) << echo.error().report();
  EXPECT_EQ(echo->read_string().value_or(""), "hi!");
  struct Refused {
    const char* path;
    const char* interface;
    const char* member;
    const char* error;
  };
  // Three levels of refusal: the handler turns down an unknown member itself, while a wrong
  // interface on a served path and a path that is not served get the standard D-Bus errors.
  for (const auto& r : std::vector<Refused>{
           {"/org/kestrune/Test", "org.kestrune.Test", "Other", "org.kestrune.Test.Refused"},
           {"/org/kestrune/Test", "org.kestrune.Else", "Echo", "org.freedesktop.DBus.Error.UnknownMethod"},
           {"/org/kestrune/Else", "org.kestrune.Test", "Echo", "org.freedesktop.DBus.Error.UnknownObject"},
       }) {
    auto reply = call(r.path, r.interface, r.member);
    ASSERT_FALSE(reply) << r.path << " " << r.interface << " " << r.member;
    EXPECT_EQ(dbus::remote_error_name(reply.error()), r.error) << r.path << " " << r.interface << " " << r.member;
  }
  // Only the Echo call may be recorded. "Other" reaches the handler but returns before push_back,
  // and the remaining two must not reach it.
  EXPECT_EQ(heard, std::vector<std::string>{"hi"});

  *served = dbus::Export();
  // Assigning an empty Export dropped the old one, so the path that answered before is now
  // unknown, and the handler must not run again.
  auto gone = call("/org/kestrune/Test", "org.kestrune.Test", "Echo");
  ASSERT_FALSE(gone);
  EXPECT_EQ(dbus::remote_error_name(gone.error()), "org.freedesktop.DBus.Error.UnknownObject");
  EXPECT_EQ(heard.size(), 1u);
}

TEST_F(ConnectionTest, ClosingEndsPendingCallsAndSubscriptions) {
  auto c = connect();
  ASSERT_TRUE(c);
  sd_bus* peer = silent_peer("org.kestrune.Test.Silent");
  auto sub = drive(io, c->subscribe({"", "", "org.kestrune.Test", "Changed"}));
  ASSERT_TRUE(sub);
  auto pending = runtime::spawn<Result<dbus::Message>>(
      io.get_executor(), c->call({"org.kestrune.Test.Silent", "/", "org.kestrune.Test", "Wait", {}}));
  // Lets the call go out, so close() meets one that is waiting for an answer the silent peer will
  // not give.
  coroutine_harness::drive_for(io, 50ms);
  c->close();
  auto r = drive(io, pending.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(BusErrc::Disconnected));
  // A closed subscription must end next() with a failure. If it kept waiting, this drive would
  // have nothing to wake it.
  EXPECT_FALSE(drive(io, sub->next()));
  // Calls made after close() must fail with the same code as those it interrupted.
  auto after = drive(io, c->call(kListNames));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(BusErrc::Disconnected));
  sd_bus_flush_close_unref(peer);
}

TEST_F(ConnectionTest, TheBusGoingAwayEndsTheConnection) {
  auto c = connect();
  ASSERT_TRUE(c);
  sd_bus* peer = silent_peer("org.kestrune.Test.Silent");
  auto pending = runtime::spawn<Result<dbus::Message>>(
      io.get_executor(), c->call({"org.kestrune.Test.Silent", "/", "org.kestrune.Test", "Wait", {}}));
  coroutine_harness::drive_for(io, 50ms);
  // Ends the bus while the call is pending. A new one is built in the same place because the
  // fixture destroys the member again at the end, and that must find a live object. The connection
  // still belongs to the old bus, so its call must end as Disconnected.
  bus.~PrivateBus();
  new (&bus) bus_fixture::PrivateBus();
  auto r = drive(io, pending.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(BusErrc::Disconnected)) << r.error().report();
  sd_bus_flush_close_unref(peer);
}

}  // namespace
