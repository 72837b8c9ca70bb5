#pragma once
// Sleep and wake of this computer, from logind on the system bus, as events
// whose consumer decides when the system may go on to sleep.
//
// While the events live they hold a logind "sleep" inhibitor of mode "delay":
// logind announces a sleep (PrepareForSleep(true)) and then waits, at most its
// own InhibitDelayMaxSec, until every such inhibitor is closed. A WillSleep
// event carries that inhibitor; its `proceed` closes it and lets the sleep go
// on. After the wake (PrepareForSleep(false)) a new inhibitor is taken before
// DidWake is handed out, ready for the next sleep.
//
//   auto events = co_await power::SystemPower::events(dbus::BusAddress::system(), ex);
//   if (!events) log("no sleep and wake: {}", events.error());
//   while (auto e = co_await events->next()) ...
//
// Threads: events() and next() on any executor, one consumer at a time.
// `proceed` may be called from any thread, any number of times; dropping a
// WillSleep without calling it also lets the sleep go on. Dropping the events
// closes the inhibitor, so a consumer that has stopped never holds up a sleep.
// Cancelling next() loses no sleep: the inhibitor stays until the next call
// hands out the event or the events are dropped.
//
// Errors: the usual reasons there are no events are a PowerErrc, whose text
// says in words what is missing, with the bus's error as its source; any other
// failure is the bus's own error (dbus::BusErrc).

#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "dbus/bus_connection.hpp"
#include "diagnostics/result.hpp"
#include "runtime/task.hpp"

namespace power {

enum class PowerErrc {
  NoSystemBus = 1,  ///< there is no system bus to reach logind on
  NoLogind,         ///< nothing owns org.freedesktop.login1 on the bus
  NotAllowed,       ///< logind (or the bus's policy) refuses this user a sleep inhibitor
  NoAnswer,         ///< logind did not answer the request for an inhibitor
};
const diagnostics::ErrorDomain& error_domain(PowerErrc) noexcept;

class Inhibitor;

class SystemPower {
 public:
  /// The system is about to sleep; calling `proceed` allows the sleep.
  struct WillSleep {
    std::function<void()> proceed;
  };
  /// The system has powered on again after sleep.
  struct DidWake {};
  using Event = std::variant<WillSleep, DidWake>;

  /// Follows sleep and wake through logind on `bus`; the reason when it cannot
  /// (see Errors above).
  static runtime::Awaitable<diagnostics::Result<SystemPower>> events(dbus::BusAddress bus, runtime::Executor ex);

  /// The next event; nothing once the bus has gone away.
  runtime::Awaitable<std::optional<Event>> next();

  SystemPower(SystemPower&&) noexcept;
  SystemPower& operator=(SystemPower&&) noexcept;
  ~SystemPower();

 private:
  SystemPower(std::shared_ptr<dbus::BusConnection> connection, dbus::Subscription signals,
              std::shared_ptr<Inhibitor> inhibitor);
  std::shared_ptr<dbus::BusConnection> connection_;
  dbus::Subscription signals_;
  std::shared_ptr<Inhibitor> inhibitor_;  // none while a sleep is being announced
};

}  // namespace power
