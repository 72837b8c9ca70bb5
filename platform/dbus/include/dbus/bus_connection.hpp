#pragma once
// A connection to a D-Bus bus, driven by the runtime kit: coroutines await
// method replies and signals; nothing blocks a thread.
//
// Threads: every operation may be called from any executor. The connection owns
// a strand; sd-bus is touched only there, and awaiting callers resume on their
// own executor. A BusConnection (and every Subscription) may be dropped on any
// thread; dropping the last handle closes the bus.
//
// Time-outs run on the runtime clock (runtime::current_clock()), so tests move
// them with a manual clock. Cancelling an awaiting coroutine drops its pending
// call (a reply that comes later is discarded) or its pending subscription.
//
// Served objects: serve() answers the method calls of one interface on one
// object path; its handler runs on the strand and must not block.
//
// Errors (dbus::BusErrc): noBus when there is nothing to connect to;
// disconnected when the bus goes away (or close() is called) while an
// operation is pending; timedOut; remoteError for an error reply (its name
// through remote_error_name()); invalidArgument for names, paths and values
// that D-Bus refuses; matchRefused when AddMatch fails.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dbus/errors.hpp"
#include "dbus/message.hpp"
#include "diagnostics/result.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace dbus {

/// Which bus to connect to.
struct BusAddress {
  enum class Kind { Session, System, Address };
  Kind kind = Kind::Session;
  std::string address;  ///< for Kind::Address, a D-Bus address ("unix:path=/run/...")

  /// The user's session bus ($DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus).
  static BusAddress session() { return {Kind::Session, {}}; }
  /// The system bus ($DBUS_SYSTEM_BUS_ADDRESS, else /run/dbus/system_bus_socket).
  static BusAddress system() { return {Kind::System, {}}; }
  /// A bus at an explicit address.
  static BusAddress at(std::string address) { return {Kind::Address, std::move(address)}; }
};

/// A method call to send. `arguments`, when set, appends the body; it runs on
/// the connection's strand while the message is built.
struct MethodCall {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  std::function<void(MessageWriter&)> arguments;
};

/// Which signals a subscription receives; an empty field matches anything.
struct MatchRule {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
};

inline constexpr std::chrono::seconds kDefaultCallTimeout{25};

namespace detail {
struct Core;
struct SubscriptionState;
struct ExportState;
}  // namespace detail

/// The error reply to a served call: a D-Bus error name and its text.
struct CallRefusal {
  std::string name;
  std::string message;
};

/// Answers one served call: reads the call's arguments, appends the reply's to
/// `reply`, or refuses the call. Runs on the connection's strand.
using CallHandler = std::function<std::optional<CallRefusal>(Message& call, MessageWriter& reply)>;

/// An interface served on an object path. Move-only; dropping it stops serving
/// (later calls get sd-bus's unknown-object or unknown-method answer).
class Export {
 public:
  Export() = default;
  ~Export();
  Export(Export&&) noexcept;
  Export& operator=(Export&&) noexcept;
  Export(const Export&) = delete;
  Export& operator=(const Export&) = delete;

 private:
  friend class BusConnection;
  explicit Export(std::shared_ptr<detail::ExportState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ExportState> state_;
};

/// The signals of one match rule, in the order the bus delivered them. Move-only;
/// dropping it removes the match from the bus.
class Subscription {
 public:
  Subscription() = default;
  ~Subscription();
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  /// The next signal; nothing once the connection has closed. When the consumer
  /// falls behind by more than the subscription's buffer, the oldest signals are
  /// dropped and `dropped()` counts them.
  runtime::Awaitable<std::optional<Message>> next();
  std::size_t dropped() const noexcept;

 private:
  friend class BusConnection;
  explicit Subscription(std::shared_ptr<detail::SubscriptionState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::SubscriptionState> state_;
};

class BusConnection {
 public:
  /// Connects to the bus at `address` and completes the handshake; the
  /// connection then runs on a strand of `ex`. noBus when there is no bus;
  /// timedOut when the handshake does not finish within `timeout`.
  static runtime::Awaitable<diagnostics::Result<std::shared_ptr<BusConnection>>> open(
      BusAddress address, runtime::Executor ex, runtime::Duration timeout = kDefaultCallTimeout);

  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  /// This connection's unique name on the bus (":1.42").
  const std::string& unique_name() const noexcept { return unique_name_; }
  /// The strand the connection runs on.
  const runtime::Executor& executor() const noexcept;

  /// Sends `call` and waits for its reply, at most `timeout`. An error reply is
  /// returned as remoteError.
  runtime::Awaitable<diagnostics::Result<Message>> call(MethodCall call,
                                                        runtime::Duration timeout = kDefaultCallTimeout);

  /// Subscribes to the signals that `rule` matches. Returns once the bus has
  /// confirmed the match (AddMatch), so no signal sent after this returns is
  /// missed. `buffer` bounds the signals kept for a slow consumer.
  runtime::Awaitable<diagnostics::Result<Subscription>> subscribe(MatchRule rule, std::size_t buffer = 64);

  /// Sends a signal.
  runtime::Awaitable<diagnostics::Result<void>> emit_signal(std::string path, std::string interface,
                                                            std::string member,
                                                            std::function<void(MessageWriter&)> arguments = {});

  /// Answers the calls to `interface` on the object at `path` with `handler`
  /// (every member; calls to other interfaces there are not ours to answer).
  /// A handler whose reply cannot be written answers with
  /// "org.freedesktop.DBus.Error.Failed".
  runtime::Awaitable<diagnostics::Result<Export>> serve(std::string path, std::string interface, CallHandler handler);

  /// Closes the connection: pending calls end with `disconnected` and
  /// subscriptions end. Idempotent; may be called from any thread.
  void close();

 private:
  explicit BusConnection(std::shared_ptr<detail::Core> core, std::string unique_name);
  std::shared_ptr<detail::Core> core_;
  std::string unique_name_;
};

}  // namespace dbus
