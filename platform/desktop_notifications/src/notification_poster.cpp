/*
 * Turns one notice into one Notify call on a connection opened for it. The arguments are written
 * in the order the method's signature fixes, and the coroutine then waits up to kPostTimeout for a
 * reply it does not look at. Nothing is kept between notices.
 */
#include "desktop_notifications/notification_poster.hpp"

#include <chrono>
#include <utility>

namespace desktop_notifications {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// A notification server that takes longer than this is not waited for.
constexpr std::chrono::seconds kPostTimeout{10};

runtime::Awaitable<void> post_notice(dbus::BusAddress bus, runtime::Executor ex, Notice notice) {
  auto connection = co_await dbus::BusConnection::open(std::move(bus), std::move(ex));
  if (!connection) co_return;
  dbus::MethodCall call{kName, kPath, kName, "Notify", [notice = std::move(notice)](dbus::MessageWriter& w) {
                          w.append_string(kApplicationName).append_uint32(0).append_string("");
                          w.append_string(notice.title).append_string(notice.body);
                          w.append_strings({});
                          w.open('a', "{sv}");
                          if (notice.sound) {
                            w.open('e', "sv").append_string("sound-name").open('v', "s").append_string(kSoundName);
                          } else {
                            w.open('e', "sv").append_string("suppress-sound").open('v', "b").append_bool(true);
                          }
                          // Closes the variant, the dict entry and the hints array, in that order;
                          // both branches above leave the same three open.
                          w.close().close().close();
                          // An expiry of -1 leaves the display time to the server.
                          w.append_int32(-1);
                        }};
  auto answered = co_await (*connection)->call(std::move(call), kPostTimeout);
  (void)answered;
}

}  // namespace

// The coroutine takes its arguments by value, so its frame holds copies of the address and
// executor and never refers back to the poster.
runtime::Awaitable<void> NotificationPoster::post(Notice notice) const { return post_notice(bus_, ex_, std::move(notice)); }

}  // namespace desktop_notifications
