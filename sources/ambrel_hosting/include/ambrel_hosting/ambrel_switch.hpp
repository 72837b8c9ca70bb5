// The reach switch's signal, for this process and the others of the user.
// Whoever changes "ambrelPaused" writes it first and then calls post();
// whoever waits for the switch holds postings() and reads the value again on
// every delivery.
//
// A post reaches the listeners of this process directly, so hosting follows
// the switch also without a session bus; other processes hear it as the
// session-bus signal (switch_signal). Listeners here pass over the bus signal
// of this switch's own posts (known by their sender), so each post reaches
// each listener once. A listener's bus registration is in
// place before postings() returns; when the bus goes away the listeners log
// it (once for all of them), keep hearing this process's posts, and register
// again every 10 seconds (runtime clock), with one delivery once it is back,
// since a post may have been missed meanwhile. A bus that was never there is
// the start-up's to say (instance_lock.hpp): the listeners say it at debug.
//
// Threads: post() and postings() from any executor; a Postings has one
// consumer and may be dropped on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "dbus/bus_connection.hpp"
#include "runtime/stream.hpp"
#include "switch_signal/notification_stream.hpp"
#include "runtime/task.hpp"

namespace user_defaults {
class UserDefaults;
}

namespace ambrel_hosting {

class AmbrelSwitch : public std::enable_shared_from_this<AmbrelSwitch> {
 public:
  /// How long a listener waits before it registers on a lost bus again.
  static constexpr std::chrono::seconds kBusRetry{10};
  /// Deliveries kept for a listener that does not read (each only says "read again").
  static constexpr std::size_t kKept = 64;

  /// Signals also on `bus` (none: this process only); bus work runs on `ex`.
  /// Hold it by shared_ptr.
  AmbrelSwitch(std::optional<dbus::BusAddress> bus, runtime::Executor ex);
  /// The process's switch, on the session bus.
  static std::shared_ptr<AmbrelSwitch> shared();

  /// The deliveries of one listener.
  class Postings {
   public:
    Postings(Postings&&) noexcept = default;
    Postings& operator=(Postings&&) noexcept = default;
    ~Postings();
    /// Waits for the next delivery; true for a delivery. Never ends by itself:
    /// cancelling the waiting coroutine ends the wait with the cancellation error.
    runtime::Awaitable<bool> next();

   private:
    friend class AmbrelSwitch;
    Postings() = default;
    std::weak_ptr<AmbrelSwitch> owner_;
    long id_ = -1;
    runtime::AsyncStream<std::monostate> deliveries_;
    std::shared_ptr<runtime::Task<void>> bus_;  // follows the bus while the listener lives
  };

  /// Tells every listener to read the switch again: this process's at once,
  /// then the bus's. Never fails.
  runtime::Awaitable<void> post();
  /// A new listener; see above.
  runtime::Awaitable<Postings> postings();

 private:
  static runtime::Awaitable<void> follow_bus(dbus::BusAddress bus, runtime::Executor ex,
                                             switch_signal::NotificationStream stream,
                                             runtime::StreamProducer<std::monostate> deliveries,
                                             std::weak_ptr<AmbrelSwitch> owner);
  void forget(long id);
  /// Whether a bus signal from `sender` is one of this switch's own posts.
  bool posted_as(const std::string& sender);
  void posting_as(const std::string& sender);
  std::optional<dbus::BusAddress> bus_;
  runtime::Executor ex_;
  std::mutex mutex_;
  std::map<long, runtime::StreamProducer<std::monostate>> listeners_;
  long next_id_ = 0;
  // The bus names of the latest posts (each post connects anew); a signal
  // reaches the listeners within moments of its post, so kKept are plenty.
  std::deque<std::string> own_senders_;
  // Whether the loss of the bus was logged since it was last there.
  std::atomic<bool> said_bus_lost_{false};
};

/// Whether "ambrelPaused" in `defaults` is `paused`: answered at once when
/// `waits` is false; otherwise waits until it is, reading the value again
/// after each switch signal. The listener is registered before the first
/// read, so a change posted meanwhile is not missed. False when the waiting
/// coroutine is cancelled.
runtime::Awaitable<bool> wait_for_switch(user_defaults::UserDefaults& defaults, AmbrelSwitch& signal, bool paused,
                                         bool waits);

}  // namespace ambrel_hosting
