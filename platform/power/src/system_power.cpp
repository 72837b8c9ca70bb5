/*
 * Turns logind's PrepareForSleep signal into a stream of events and holds an inhibitor descriptor
 * between them. Opening goes in a fixed order: connect, subscribe, then take the inhibitor, so a
 * refused inhibitor means no stream at all. After that, next() is the one place that changes
 * state: on `true` it moves the inhibitor out into the event, on `false` it asks logind for a
 * fresh one. Bus errors from connecting and from taking the inhibitor pass through one translation
 * into PowerErrc.
 */
#include "power/system_power.hpp"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "dbus/errors.hpp"

namespace power {

namespace {
constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kWho = "Kestrune Ambrel";
constexpr const char* kWhy = "Telling peers that this computer is leaving";
// The usual failures of reaching logind, in words; any other stays the bus's own error.
diagnostics::Error worded(diagnostics::Error error) {
  const auto name = dbus::remote_error_name(error).value_or("");
  std::optional<PowerErrc> code;
  // The first match wins. AccessDenied, for example, is neither NoBus nor a missing service and so
  // becomes NotAllowed; a local timeout and the bus's own NoReply both become NoAnswer.
  if (error.is(dbus::BusErrc::NoBus)) {
    code = PowerErrc::NoSystemBus;
  } else if (dbus::is_service_missing(error)) {
    code = PowerErrc::NoLogind;
  } else if (name == "org.freedesktop.DBus.Error.AccessDenied" ||
             name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired") {
    code = PowerErrc::NotAllowed;
  } else if (error.is(dbus::BusErrc::TimedOut) || name == "org.freedesktop.DBus.Error.NoReply" ||
             name == "org.freedesktop.DBus.Error.Timeout") {
    code = PowerErrc::NoAnswer;
  }
  // An error outside the table, such as the UnexpectedReply of take_inhibitor, goes back
  // unchanged, so callers must be ready for both domains.
  if (!code) return error;
  return diagnostics::Error(*code).with_source(std::move(error));
}

}  // namespace

const diagnostics::ErrorDomain& error_domain(PowerErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "PowerError",
      {{PowerErrc::NoSystemBus, "noSystemBus",
        "This computer\u2019s system bus is not running, so logind cannot be asked."},
       {PowerErrc::NoLogind, "noLogind", "logind is not running on this computer."},
       {PowerErrc::NotAllowed, "notAllowed", "logind does not let this user delay a sleep."},
       {PowerErrc::NoAnswer, "noAnswer", "logind did not answer."}}};
  return domain;
}

// A logind inhibitor: the descriptor that holds up the sleep until it is closed.
class Inhibitor {
 public:
  explicit Inhibitor(int fd) : fd_(fd) {}
  ~Inhibitor() { release(); }
  Inhibitor(const Inhibitor&) = delete;
  Inhibitor& operator=(const Inhibitor&) = delete;

  // May run on several threads at once, through copies of `proceed` and the destructors. The
  // exchange under the lock lets one call see the descriptor: with fd_ 7, the first closes 7 and
  // leaves -1, and later ones do nothing. Without it a second close could hit a number the process
  // has since reused.
  void release() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  std::mutex mutex_;
  int fd_;
};

namespace {

// Takes the connection by value, so the coroutine's frame keeps it alive while the call is
// pending.
runtime::Awaitable<diagnostics::Result<std::shared_ptr<Inhibitor>>> take_inhibitor(
    std::shared_ptr<dbus::BusConnection> connection) {
  dbus::MethodCall call{kLogin1, kPath, kManager, "Inhibit", [](dbus::MessageWriter& w) {
                          w.append_string("sleep").append_string(kWho).append_string(kWhy).append_string("delay");
                        }};
  auto reply = co_await connection->call(std::move(call));
  if (!reply) co_return std::move(reply).error();
  auto fd = reply->read_unix_fd();
  if (!fd) {
    co_return diagnostics::Error(dbus::BusErrc::UnexpectedReply).with_detail("logind's Inhibit gave no descriptor");
  }
  co_return std::make_shared<Inhibitor>(*fd);
}

}  // namespace

SystemPower::SystemPower(std::shared_ptr<dbus::BusConnection> connection, dbus::Subscription signals,
                         std::shared_ptr<Inhibitor> inhibitor)
    : connection_(std::move(connection)), signals_(std::move(signals)), inhibitor_(std::move(inhibitor)) {}
// A moved-from object has null pointers: its destructor releases nothing and its next() ends at
// once.
SystemPower::SystemPower(SystemPower&&) noexcept = default;
SystemPower& SystemPower::operator=(SystemPower&&) noexcept = default;
SystemPower::~SystemPower() {
  // An inhibitor already handed out in a WillSleep is no longer in inhibitor_; it stays with that
  // event.
  if (inhibitor_) inhibitor_->release();
}

runtime::Awaitable<diagnostics::Result<SystemPower>> SystemPower::events(dbus::BusAddress bus, runtime::Executor ex) {
  auto connection = co_await dbus::BusConnection::open(std::move(bus), std::move(ex));
  if (!connection) co_return worded(std::move(connection).error());
  // Listen first: a sleep announced right after the inhibitor is taken is not missed.
  dbus::MatchRule rule{kLogin1, kPath, kManager, "PrepareForSleep"};
  auto signals = co_await (*connection)->subscribe(std::move(rule));
  // A failed subscription is returned as the bus reported it, without passing through worded().
  if (!signals) co_return std::move(signals).error();
  auto inhibitor = co_await take_inhibitor(*connection);
  if (!inhibitor) co_return worded(std::move(inhibitor).error());
  co_return SystemPower(std::move(*connection), std::move(*signals), std::move(*inhibitor));
}

runtime::Awaitable<std::optional<SystemPower::Event>> SystemPower::next() {
  // Bounded by what the bus delivers; a signal that does not carry one Boolean is skipped.
  for (;;) {
    if (!connection_) co_return std::nullopt;
    auto signal = co_await signals_.next();
    // The signal stream has ended, so no later sleep could be announced here; the inhibitor is
    // closed rather than left to delay one.
    if (!signal) {
      if (inhibitor_) inhibitor_->release();
      co_return std::nullopt;
    }
    auto sleeping = signal->read_bool();
    if (!sleeping) continue;
    if (*sleeping) {
      // Without an inhibitor (a failed retake after the last wake) logind does
      // not wait for us; the event still tells the consumer to announce leaving.
      auto held = std::exchange(inhibitor_, nullptr);
      // The closure shares ownership of the inhibitor. Copies of the event refer to the same
      // descriptor, and destroying the last copy closes it even if `proceed` was never called.
      co_return Event(WillSleep{[held] {
        if (held) held->release();
      }});
    }
    // A wake signal with no sleep before it finds the inhibitor still held and takes no second
    // one. If the retake fails, inhibitor_ stays empty, DidWake is delivered anyway, and the next
    // wake tries again.
    if (!inhibitor_) {
      auto retaken = co_await take_inhibitor(connection_);
      if (retaken) inhibitor_ = std::move(*retaken);
    }
    co_return Event(DidWake{});
  }
}

}  // namespace power
