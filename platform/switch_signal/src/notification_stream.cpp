/*
 * Carries each notice as one D-Bus signal whose member names it. Listening opens a connection,
 * subscribes, and fills the stream only when both succeeded, so a non-null connection_ stands for
 * a live registration. next() is next_from() with the sender reduced to yes or no, and the first
 * failed wait clears the stream for good. Posting opens a connection for the one signal and waits
 * for a ping before letting it go.
 */
#include "switch_signal/notification_stream.hpp"

#include <string>
#include <utility>

namespace switch_signal {

std::string_view member(Notification n) noexcept {
  switch (n) {
    case Notification::Switch:
      return "switch";
    case Notification::Leave:
      return "leave";
    case Notification::Left:
      return "left";
  }
  // Reached only by a value outside the enum, which a cast can produce.
  return "switch";
}

runtime::Awaitable<bool> NotificationStream::next() {
  const auto sender = co_await next_from();
  co_return sender.has_value();
}

runtime::Awaitable<std::optional<std::string>> NotificationStream::next_from() {
  // True of a stream that never registered and of one that has ended, so asking again after the
  // end is allowed and answers at once.
  if (!connection_) co_return std::nullopt;
  auto delivery = co_await subscription_.next();
  if (!delivery) {
    // The subscription goes first, while its connection still exists; the order of the members
    // gives the same order on destruction.
    subscription_ = {};
    connection_.reset();
    co_return std::nullopt;
  }
  co_return std::string(delivery->sender());
}

runtime::Awaitable<NotificationStream> notification_stream(dbus::BusAddress bus, runtime::Executor ex,
                                                           Notification notice) {
  NotificationStream stream;
  auto connection = co_await dbus::BusConnection::open(std::move(bus), std::move(ex));
  if (!connection) co_return stream;
  dbus::MatchRule rule{{}, std::string(kPath), std::string(kInterface), std::string(member(notice))};
  auto subscription = co_await (*connection)->subscribe(std::move(rule));
  if (!subscription) co_return stream;
  stream.connection_ = std::move(*connection);
  stream.subscription_ = std::move(*subscription);
  co_return stream;
}

runtime::Awaitable<void> post_notification(dbus::BusAddress bus, runtime::Executor ex, Notification notice,
                                           std::function<void(const std::string&)> sending_as) {
  auto connection = co_await dbus::BusConnection::open(std::move(bus), std::move(ex));
  if (!connection) co_return;
  if (sending_as) sending_as((*connection)->unique_name());
  auto sent = co_await (*connection)->emit_signal(std::string(kPath), std::string(kInterface),
                                                   std::string(member(notice)));
  if (!sent) co_return;
  // The bus handles one connection's messages in order: once it answers a
  // ping, it has routed the signal, and closing cannot lose it.
  dbus::MethodCall ping{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping", {}};
  auto answered = co_await (*connection)->call(std::move(ping));
  (void)answered;
}

}  // namespace switch_signal
