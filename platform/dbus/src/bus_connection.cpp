/*
 * Runs sd-bus on one strand and turns its callbacks into awaitable results. A public operation
 * hands a coroutine to the core's actor; that coroutine registers a callback with sd-bus and,
 * where an answer is due, waits for it on a oneshot. Meanwhile drive() pumps sd_bus_process(),
 * which runs the callbacks. Core is shared by all of them, and its sets of raw pointers let
 * shutdown() end whatever still waits. Operations that queue a message call kick(), since drive()
 * may be asleep waiting for input. Handles dropped elsewhere post their state back to the strand.
 */
#include "dbus/bus_connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <systemd/sd-bus.h>

#include "runtime/actor.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/stream.hpp"
#include "runtime/time.hpp"

namespace dbus {

namespace asio = boost::asio;
using diagnostics::Result;

namespace detail {

// Lives in the frame of call_on_strand, while sd-bus and Core::pending hold its address. An empty
// tx means the call has been answered, so whichever of on_reply and shutdown() comes second does
// nothing.
struct PendingCall {
  std::optional<runtime::OneshotSender<Result<Message>>> tx;
  sd_bus* bus = nullptr;
};

// Everything sd-bus: the bus, its descriptor, the pending calls and the
// subscriptions. Touched on `actor`'s strand only; destroyed there too, since
// every holder drops its reference on the strand.
struct Core {
  explicit Core(const runtime::Executor& ex) : actor(ex) {}
  ~Core() {
    // This is the duplicate made in connect_on_strand; the bus closes its own descriptor.
    fd.reset();
    if (bus) sd_bus_close_unref(bus);
  }

  // Ends every pending operation with `disconnected` and stops the driver.
  void shutdown() {
    if (closed) return;
    // Set before any waiter is woken, so an operation that starts from now on is refused at its
    // own closed check.
    closed = true;
    // The loop walks a local set, so an erase by PendingRelease on the member cannot invalidate
    // its iterator.
    auto calls = std::move(pending);
    for (auto* p : calls) {
      if (p->tx) std::exchange(p->tx, std::nullopt)->send(bus_error(BusErrc::Disconnected, 0, ""));
    }
    auto subs = std::move(subscriptions);
    for (auto* s : subs) finish(s);
    if (fd) {
      boost::system::error_code ignored;
      // Ends the wait in drive(), which then sees closed and returns.
      fd->cancel(ignored);
    }
    // Closes the connection but keeps the reference, which ~Core gives up after the slots are
    // gone.
    if (bus) sd_bus_close(bus);
  }

  // Wakes the driver so it looks again at what the bus waits for (a message
  // queued for sending may need the socket to become writable).
  void kick() {
    // Without POLLOUT there is nothing to do, as incoming data wakes drive() by itself. With it, a
    // drive() waiting to read would leave the queued message unsent until the next input.
    if (!closed && fd && bus && (sd_bus_get_events(bus) & POLLOUT)) {
      boost::system::error_code ignored;
      fd->cancel(ignored);
    }
  }

  static void finish(SubscriptionState* s);

  runtime::Actor actor;
  sd_bus* bus = nullptr;
  std::optional<asio::posix::stream_descriptor> fd;
  bool closed = false;
  std::unordered_set<PendingCall*> pending;
  std::unordered_set<SubscriptionState*> subscriptions;
};

struct SubscriptionState {
  SubscriptionState(std::shared_ptr<Core> c, std::size_t buffer) : core(std::move(c)) {
    auto [p, s] = runtime::make_stream<Message>(runtime::StreamBuffering::newest_n(buffer));
    producer = std::move(p);
    stream = std::move(s);
  }
  // Releasing the slot removes the match and stops sd-bus from calling back with this pointer, so
  // it has to happen on the strand. The erase does no harm if the state was never inserted or
  // shutdown() has emptied the set.
  ~SubscriptionState() {
    if (slot) sd_bus_slot_unref(slot);
    core->subscriptions.erase(this);
  }
  // Keeps the bus alive until the destructor has released the slot.
  std::shared_ptr<Core> core;
  sd_bus_slot* slot = nullptr;
  runtime::StreamProducer<Message> producer;
  runtime::AsyncStream<Message> stream;
  // Filled while the bus has yet to answer AddMatch; emptied by on_match_installed or finish(),
  // whichever comes first.
  std::optional<runtime::OneshotSender<Result<void>>> installed;
  std::size_t dropped = 0;
};

// sd-bus holds this object's address as the userdata of on_method, so the slot goes before the
// handler does. Core keeps no set of exports, because no caller waits on one.
struct ExportState {
  ExportState(std::shared_ptr<Core> c, std::string i, CallHandler h)
      : core(std::move(c)), interface(std::move(i)), handler(std::move(h)) {}
  ~ExportState() {
    if (slot) sd_bus_slot_unref(slot);
  }
  std::shared_ptr<Core> core;
  std::string interface;
  CallHandler handler;
  sd_bus_slot* slot = nullptr;
};

// A subscriber still waiting for its match gets an error, while one already reading gets the end
// of its stream.
void Core::finish(SubscriptionState* s) {
  if (s->installed) std::exchange(s->installed, std::nullopt)->send(bus_error(BusErrc::Disconnected, 0, ""));
  s->producer.finish();
}

}  // namespace detail

namespace {

using detail::Core;
using detail::PendingCall;
using detail::SubscriptionState;

// The error name alone cannot tell a peer's NoReply from a lost connection. With the bus still
// open it stays a remote error; with the bus closed it becomes Disconnected. A null name or text
// is read as empty, since a string_view must not be built from null.
diagnostics::Error reply_error(sd_bus_message* m, sd_bus* bus) {
  const sd_bus_error* e = sd_bus_message_get_error(m);
  std::string_view name = e && e->name ? e->name : "";
  std::string_view text = e && e->message ? e->message : "";
  // sd-bus answers pending calls itself when the connection goes away.
  if (name == SD_BUS_ERROR_NO_REPLY && sd_bus_is_open(bus) <= 0) return bus_error(BusErrc::Disconnected, 0, text);
  return remote_error(name, text);
}

int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* p = static_cast<PendingCall*>(userdata);
  if (!p->tx) return 0;
  Result<Message> r = sd_bus_message_is_method_error(m, nullptr) ? Result<Message>(reply_error(m, p->bus))
                                                                   : Result<Message>(Message(m));
  // The exchange empties tx before sending, so the call cannot be answered twice. Message(m) holds
  // its own reference, which lets the reply outlive this callback.
  std::exchange(p->tx, std::nullopt)->send(std::move(r));
  return 0;
}

int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* s = static_cast<SubscriptionState*>(userdata);
  // A full buffer gives up its oldest signal to take this one, and the consumer learns of the loss
  // through the count.
  if (s->producer.yield(Message(m)) == runtime::YieldResult::Dropped) ++s->dropped;
  return 0;
}

int on_match_installed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* s = static_cast<SubscriptionState*>(userdata);
  if (!s->installed) return 0;
  // Starts out as success; an error reply replaces it.
  Result<void> r;
  if (sd_bus_message_is_method_error(m, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    r = bus_error(BusErrc::MatchRefused, 0, e && e->message ? e->message : "");
  }
  std::exchange(s->installed, std::nullopt)->send(std::move(r));
  return 0;
}

// Returning 0 leaves the call to sd-bus, which tries other handlers and at last answers with an
// unknown-object or unknown-method error. Returning 1 says that it has been answered here.
int on_method(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* e = static_cast<detail::ExportState*>(userdata);
  if (sd_bus_message_is_method_call(m, nullptr, nullptr) <= 0) return 0;
  const char* interface = sd_bus_message_get_interface(m);
  // A caller may leave the interface out; such a call is not taken to be for this one.
  if (interface == nullptr || e->interface != interface) return 0;
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_return(m, &raw) < 0) return -ENOMEM;
  Message reply(raw);
  // Message took a reference of its own, so the one from creation is dropped and reply is the sole
  // owner.
  sd_bus_message_unref(raw);
  Message call(m);
  MessageWriter writer(reply.native());
  auto refusal = e->handler(call, writer);
  // The handler's own refusal comes first. Otherwise a failed append becomes a refusal, so a
  // half-written reply is never sent.
  if (!refusal && writer.failure()) refusal = CallRefusal{SD_BUS_ERROR_FAILED, "the reply could not be written"};
  if (refusal) {
    // The error only borrows these strings, which outlive the call below, so there is nothing to
    // free.
    sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(refusal->name.c_str(), refusal->message.c_str());
    sd_bus_reply_method_error(m, &error);
  } else {
    // With a null bus, sd-bus sends on the one the message belongs to.
    sd_bus_send(nullptr, reply.native(), nullptr);
  }
  return 1;
}

// Runs sd-bus until the connection closes: processes what arrived and what is
// queued, then waits for the socket.
runtime::Awaitable<void> drive(std::shared_ptr<Core> core) {
  // sd_bus_process returns 0 when nothing is left to do. Fewer than 256 steps therefore mean that
  // the bus is idle and the socket can be waited for; exactly 256 mean there may be more.
  constexpr int kBatch = 256;
  for (;;) {
    // shutdown() can run on the strand whenever this coroutine is suspended, so closed is looked
    // at again after each resumption.
    if (core->closed) co_return;
    int r = 0;
    int n = 0;
    while (n < kBatch && (r = sd_bus_process(core->bus, nullptr)) > 0) ++n;
    if (r < 0) {
      core->shutdown();
      co_return;
    }
    if (core->closed) co_return;
    if (n == kBatch) {
      // Let other work on the strand run between batches.
      co_await asio::post(core->actor.executor(), asio::use_awaitable);
      continue;
    }
    int events = sd_bus_get_events(core->bus);
    if (events < 0) {
      core->shutdown();
      co_return;
    }
    try {
      // One direction is enough. Once the socket is writable, sd_bus_process also reads what has
      // arrived, and when the queue is empty POLLOUT goes away and the wait is for input again.
      auto what = (events & POLLOUT) ? asio::posix::stream_descriptor::wait_write
                                     : asio::posix::stream_descriptor::wait_read;
      co_await core->fd->async_wait(what, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      // A kick cancels the wait: look again. Anything else ends the connection.
      if (e.code() != asio::error::operation_aborted) {
        core->shutdown();
        co_return;
      }
    }
  }
}

// Starts the connection but does not wait for the handshake, which drive() carries on; open()
// finds out how it went by a ping.
Result<void> connect_on_strand(const std::shared_ptr<Core>& core, const BusAddress& address) {
  sd_bus* bus = nullptr;
  int r = 0;
  switch (address.kind) {
    case BusAddress::Kind::Session:
      r = sd_bus_open_user(&bus);
      break;
    case BusAddress::Kind::System:
      r = sd_bus_open_system(&bus);
      break;
    case BusAddress::Kind::Address:
      r = sd_bus_new(&bus);
      if (r >= 0) r = sd_bus_set_address(bus, address.address.c_str());
      // Makes sd-bus say Hello to the bus, which gives the connection its unique name.
      if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
      if (r >= 0) r = sd_bus_start(bus);
      break;
  }
  if (r < 0) {
    // Set here when sd_bus_new succeeded and a later step failed.
    if (bus) sd_bus_unref(bus);
    return bus_error(BusErrc::NoBus, r, "connect");
  }
  // From here Core owns the bus, so the error return below need not release it.
  core->bus = bus;
  // The stream descriptor closes what it is given, so it gets a duplicate. The 3 keeps that clear
  // of the standard streams, 0 to 2.
  int fd = fcntl(sd_bus_get_fd(bus), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return bus_error(BusErrc::Io, -errno, "dup");
  core->fd.emplace(core->actor.executor(), fd);
  // drive() holds a reference to core until it returns, so dropping the handles is not enough to
  // free it: shutdown() has to run, which is why open() posts it when it fails.
  asio::co_spawn(core->actor.executor(), drive(core), asio::detached);
  return {};
}

// Releasing the slot of a pending call cancels it, so on_reply cannot run later with the address
// of a dead frame.
struct SlotRelease {
  sd_bus_slot* slot = nullptr;
  ~SlotRelease() {
    if (slot) sd_bus_slot_unref(slot);
  }
};

struct PendingRelease {
  Core* core;
  PendingCall* call;
  ~PendingRelease() { core->pending.erase(call); }
};

runtime::Awaitable<Result<Message>> call_on_strand(std::shared_ptr<Core> core, MethodCall c,
                                                   runtime::Duration timeout) {
  if (core->closed) co_return bus_error(BusErrc::Disconnected, 0, "");
  sd_bus_message* raw = nullptr;
  // Empty names are passed as null, meaning absent, because an empty string is not a valid name.
  int r = sd_bus_message_new_method_call(core->bus, &raw, c.destination.empty() ? nullptr : c.destination.c_str(),
                                         c.path.c_str(), c.interface.empty() ? nullptr : c.interface.c_str(),
                                         c.member.c_str());
  if (r < 0) co_return bus_error(BusErrc::InvalidArgument, r, "method call");
  Message message(raw);
  sd_bus_message_unref(raw);
  if (c.arguments) {
    MessageWriter writer(message.native());
    c.arguments(writer);
    if (writer.failure()) co_return *writer.failure();
  }
  auto [tx, rx] = runtime::oneshot<Result<Message>>();
  // The order of these locals matters. They are destroyed in reverse: release takes the call out
  // of the set, slot cancels the callback, and only then does pending itself go. This holds for a
  // reply, a time-out and a cancelled coroutine alike.
  PendingCall pending{std::move(tx), core->bus};
  SlotRelease slot;
  // No sd-bus time-out: the runtime clock decides when to give up.
  r = sd_bus_call_async(core->bus, &slot.slot, message.native(), on_reply, &pending, UINT64_MAX);
  if (r < 0) {
    // These three say that the connection is gone; other failures are put down to the message.
    bool gone = r == -ENOTCONN || r == -ECONNRESET || r == -EPIPE;
    co_return bus_error(gone ? BusErrc::Disconnected : BusErrc::InvalidArgument, r, "send");
  }
  core->pending.insert(&pending);
  PendingRelease release{core.get(), &pending};
  core->kick();
  try {
    co_return co_await runtime::timeout(timeout, rx.recv());
  } catch (const runtime::SystemError& e) {
    if (e.code() == runtime::RuntimeErrc::TimedOut) co_return bus_error(BusErrc::TimedOut, 0, c.member);
    if (e.code() == runtime::RuntimeErrc::SenderDropped) co_return bus_error(BusErrc::Disconnected, 0, "");
    throw;
  }
}

runtime::Awaitable<Result<std::shared_ptr<SubscriptionState>>> subscribe_on_strand(std::shared_ptr<Core> core,
                                                                                   MatchRule rule,
                                                                                   std::size_t buffer) {
  if (core->closed) co_return bus_error(BusErrc::Disconnected, 0, "");
  auto state = std::make_shared<SubscriptionState>(core, buffer);
  auto [tx, rx] = runtime::oneshot<Result<void>>();
  // Must be in place before the match is requested, since on_match_installed answers through it.
  state->installed.emplace(std::move(tx));
  auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  // sd-bus keeps the state's address. The state is on the heap, so the address stays good when
  // ownership passes to the Subscription, and an early return releases the slot with it.
  int r = sd_bus_match_signal_async(core->bus, &state->slot, opt(rule.sender), opt(rule.path), opt(rule.interface),
                                    opt(rule.member), on_signal, on_match_installed, state.get());
  if (r < 0) co_return bus_error(BusErrc::InvalidArgument, r, "match");
  core->subscriptions.insert(state.get());
  core->kick();
  try {
    // No time-out applies here: the wait ends with the bus's answer, with shutdown(), or when the
    // caller cancels.
    auto installed = co_await rx.recv();
    if (!installed) co_return std::move(installed).error();
  } catch (const runtime::SystemError& e) {
    if (e.code() == runtime::RuntimeErrc::SenderDropped) co_return bus_error(BusErrc::Disconnected, 0, "");
    throw;
  }
  co_return state;
}

runtime::Awaitable<Result<void>> emit_on_strand(std::shared_ptr<Core> core, std::string path, std::string interface,
                                                std::string member, std::function<void(MessageWriter&)> arguments) {
  if (core->closed) co_return bus_error(BusErrc::Disconnected, 0, "");
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_signal(core->bus, &raw, path.c_str(), interface.c_str(), member.c_str());
  if (r < 0) co_return bus_error(BusErrc::InvalidArgument, r, "signal");
  Message message(raw);
  sd_bus_message_unref(raw);
  if (arguments) {
    MessageWriter writer(message.native());
    arguments(writer);
    if (writer.failure()) co_return *writer.failure();
  }
  r = sd_bus_send(core->bus, message.native(), nullptr);
  // Success means that sd-bus has taken the signal, written or queued, not that anyone received
  // it.
  if (r < 0) co_return bus_error(BusErrc::Disconnected, r, "send");
  core->kick();
  co_return Result<void>{};
}

runtime::Awaitable<Result<std::shared_ptr<detail::ExportState>>> serve_on_strand(std::shared_ptr<Core> core,
                                                                                  std::string path,
                                                                                  std::string interface,
                                                                                  CallHandler handler) {
  if (core->closed) co_return bus_error(BusErrc::Disconnected, 0, "");
  // sd_bus_add_object never sees the interface, so a bad name has to be caught here; otherwise the
  // export would exist and match no call.
  if (sd_bus_object_path_is_valid(path.c_str()) <= 0 || sd_bus_interface_name_is_valid(interface.c_str()) <= 0) {
    co_return bus_error(BusErrc::InvalidArgument, -EINVAL, "object path or interface");
  }
  auto state = std::make_shared<detail::ExportState>(core, std::move(interface), std::move(handler));
  // Registering is local to sd-bus and sends nothing, so no kick() follows.
  int r = sd_bus_add_object(core->bus, &state->slot, path.c_str(), on_method, state.get());
  if (r < 0) co_return bus_error(BusErrc::InvalidArgument, r, "object");
  co_return state;
}

void post_to_strand(const std::shared_ptr<Core>& core, std::function<void()> fn) {
  asio::post(core->actor.executor(), std::move(fn));
}

}  // namespace

Subscription::~Subscription() {
  if (state_) {
    // Copied first, because state_ is moved away into the posted function.
    auto core = state_->core;
    // The slot belongs to the strand: release the state there.
    post_to_strand(core, [s = std::move(state_)]() mutable { s.reset(); });
  }
}
Subscription::Subscription(Subscription&&) noexcept = default;
Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The old state leaves through a temporary whose destructor posts it to the strand. Assigning
    // over state_ directly would release the slot on the calling thread.
    Subscription old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

runtime::Awaitable<std::optional<Message>> Subscription::next() {
  // A default-constructed or moved-from subscription has no state and reads as ended.
  if (!state_) co_return std::nullopt;
  co_return co_await state_->stream.next();
}

std::size_t Subscription::dropped() const noexcept { return state_ ? state_->dropped : 0; }

Export::~Export() {
  if (state_) {
    auto core = state_->core;
    // The slot belongs to the strand: release the state there.
    post_to_strand(core, [s = std::move(state_)]() mutable { s.reset(); });
  }
}
Export::Export(Export&&) noexcept = default;
Export& Export::operator=(Export&& other) noexcept {
  if (this != &other) {
    // As in Subscription, the old export is released on the strand and not here.
    Export old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

BusConnection::BusConnection(std::shared_ptr<detail::Core> core, std::string unique_name)
    : core_(std::move(core)), unique_name_(std::move(unique_name)) {}

BusConnection::~BusConnection() { close(); }

void BusConnection::close() {
  // Captures the core and not this, since the connection may be gone when the function runs. A
  // close() followed by the destructor posts it twice, and the second run returns at once.
  post_to_strand(core_, [core = core_] { core->shutdown(); });
}

const runtime::Executor& BusConnection::executor() const noexcept { return core_->actor.executor(); }

runtime::Awaitable<Result<std::shared_ptr<BusConnection>>> BusConnection::open(BusAddress address, runtime::Executor ex,
                                                                               runtime::Duration timeout) {
  auto core = std::make_shared<Core>(ex);
  // The core and address are parameters, not captures: a coroutine's frame keeps its parameters,
  // but not the lambda object that holds captures.
  auto connected = co_await core->actor.call([](std::shared_ptr<Core> c, BusAddress a) -> runtime::Awaitable<Result<void>> {
    co_return connect_on_strand(c, a);
  }(core, std::move(address)));
  if (!connected) {
    post_to_strand(core, [core] { core->shutdown(); });
    co_return std::move(connected).error();
  }
  // The handshake (authentication, Hello) is done once the bus answers a ping.
  // A named call, not a braced temporary
  // (docs/compiler-notes.md, "A temporary in a co_await expression is destroyed twice when the coroutine throws later").
  MethodCall ping_call{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping", {}};
  auto ping = co_await core->actor.call(call_on_strand(core, std::move(ping_call), timeout));
  if (!ping) {
    post_to_strand(core, [core] { core->shutdown(); });
    auto e = std::move(ping).error();
    // To a caller of open(), a bus that hangs up during the handshake is no bus at all. Other
    // errors, such as TimedOut, pass through unchanged.
    if (e.is(BusErrc::Disconnected)) co_return bus_error(BusErrc::NoBus, 0, "the bus closed the connection");
    co_return e;
  }
  auto name = co_await core->actor.call([](std::shared_ptr<Core> c) -> runtime::Awaitable<std::string> {
    const char* n = nullptr;
    // A missing name does not fail open(); unique_name() is then empty.
    if (sd_bus_get_unique_name(c->bus, &n) < 0 || n == nullptr) co_return std::string();
    co_return std::string(n);
  }(core));
  // The constructor is private, so make_shared cannot reach it.
  co_return std::shared_ptr<BusConnection>(new BusConnection(core, std::move(name)));
}

// The public operations are plain functions that hand named values on to the
// coroutines (docs/compiler-notes.md, "A temporary in a co_await expression is destroyed twice when the coroutine throws later").
runtime::Awaitable<Result<Message>> BusConnection::call(MethodCall call, runtime::Duration timeout) {
  return core_->actor.call(call_on_strand(core_, std::move(call), timeout));
}

runtime::Awaitable<Result<Subscription>> BusConnection::subscribe(MatchRule rule, std::size_t buffer) {
  // Wraps the state in its handle once the strand has finished. The operation comes in as a
  // parameter so that it lives in this coroutine's frame.
  return [](runtime::Awaitable<Result<std::shared_ptr<SubscriptionState>>> op) -> runtime::Awaitable<Result<Subscription>> {
    auto state = co_await std::move(op);
    if (!state) co_return std::move(state).error();
    co_return Subscription(std::move(*state));
  }(core_->actor.call(subscribe_on_strand(core_, std::move(rule), buffer)));
}

runtime::Awaitable<Result<void>> BusConnection::emit_signal(std::string path, std::string interface, std::string member,
                                                            std::function<void(MessageWriter&)> arguments) {
  return core_->actor.call(
      emit_on_strand(core_, std::move(path), std::move(interface), std::move(member), std::move(arguments)));
}

runtime::Awaitable<Result<Export>> BusConnection::serve(std::string path, std::string interface, CallHandler handler) {
  return [](runtime::Awaitable<Result<std::shared_ptr<detail::ExportState>>> op) -> runtime::Awaitable<Result<Export>> {
    auto state = co_await std::move(op);
    if (!state) co_return std::move(state).error();
    co_return Export(std::move(*state));
  }(core_->actor.call(serve_on_strand(core_, std::move(path), std::move(interface), std::move(handler))));
}

}  // namespace dbus
