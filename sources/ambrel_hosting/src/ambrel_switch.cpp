/*
 * Carries a bare "switch changed" signal to listeners in this process and, when there is a bus
 * address, between processes over the bus. A post goes straight to the registered listeners and
 * then out on the bus; each listener also gets a follow_bus task that feeds bus deliveries into
 * the same stream. The signal holds no value, so wait_for_switch rereads the paused setting after
 * each one. The listener table and the recent own sender names are shared under mutex_.
 */
#include "ambrel_hosting/ambrel_switch.hpp"

#include <algorithm>

#include "ambrel_hosting/shared_state.hpp"
#include "diagnostics/log.hpp"
#include "runtime/errors.hpp"
#include "runtime/executor.hpp"
#include "runtime/time.hpp"
#include "switch_signal/notification_stream.hpp"

namespace ambrel_hosting {
namespace {

const diagnostics::Logger& logger() {
  static const diagnostics::Logger log{"com.brevanolt.kestrune", "Ambrel"};
  return log;
}

runtime::Awaitable<switch_signal::NotificationStream> register_on_bus(dbus::BusAddress bus, runtime::Executor ex) {
  auto registration = switch_signal::notification_stream(std::move(bus), std::move(ex),
                                                         switch_signal::Notification::Switch);
  co_return co_await std::move(registration);
}

}  // namespace

// Hands the bus's deliveries to one listener for as long as it lives, but
// those of this switch's own posts, which reached the listener directly.
runtime::Awaitable<void> AmbrelSwitch::follow_bus(dbus::BusAddress bus, runtime::Executor ex,
                                                  switch_signal::NotificationStream stream,
                                                  runtime::StreamProducer<std::monostate> deliveries,
                                                  std::weak_ptr<AmbrelSwitch> owner) {
  bool had_bus = stream.registered();
  // A start without a session bus is said by the start-up, once (instance_lock.hpp).
  if (!had_bus) logger().debug("Ambrel hears the switch in this process only: no session bus");
  for (;;) {
    if (stream.registered()) {
      for (;;) {
        const auto sender = co_await stream.next_from();
        // An empty sender means the stream has ended, which leads to the retry below.
        if (!sender) break;
        // The owner is locked anew for each delivery, so this task does not keep the switch alive
        // while it waits.
        const auto self = owner.lock();
        if (self && self->posted_as(*sender)) continue;
        deliveries.yield(std::monostate{});
      }
      // Said once for all listeners, which lose the bus together.
      const auto self = owner.lock();
      if (!self || !self->said_bus_lost_.exchange(true)) {
        logger().error("Ambrel lost the session bus; it hears the switch in this process only until it is back");
      }
      had_bus = false;
    }
    // Reached after a loss and also when the first registration failed, so a start without a bus
    // keeps retrying too.
    co_await runtime::sleep(AmbrelSwitch::kBusRetry);
    auto again = register_on_bus(bus, ex);
    stream = co_await std::move(again);
    if (stream.registered() && !had_bus) {
      had_bus = true;
      if (const auto self = owner.lock()) self->said_bus_lost_ = false;
      deliveries.yield(std::monostate{});  // a post may have gone by while there was no bus
    }
  }
}

bool AmbrelSwitch::posted_as(const std::string& sender) {
  std::lock_guard lock(mutex_);
  return std::find(own_senders_.begin(), own_senders_.end(), sender) != own_senders_.end();
}

// Keeps the latest kKept names. A delivery from a name already dropped is taken for another
// process's and wakes the listener once more.
void AmbrelSwitch::posting_as(const std::string& sender) {
  std::lock_guard lock(mutex_);
  own_senders_.push_back(sender);
  if (own_senders_.size() > kKept) own_senders_.pop_front();
}

AmbrelSwitch::AmbrelSwitch(std::optional<dbus::BusAddress> bus, runtime::Executor ex)
    : bus_(std::move(bus)), ex_(std::move(ex)) {}

std::shared_ptr<AmbrelSwitch> AmbrelSwitch::shared() {
  static const auto signal =
      std::make_shared<AmbrelSwitch>(dbus::BusAddress::session(), runtime::application_pool().executor());
  return signal;
}

// Stops the bus task, then takes the listener off the table. The owner is held weakly, so this
// object may outlive the switch.
AmbrelSwitch::Postings::~Postings() {
  if (bus_) bus_->abort();
  if (auto owner = owner_.lock()) owner->forget(id_);
}

runtime::Awaitable<bool> AmbrelSwitch::Postings::next() {
  auto delivery = co_await deliveries_.next();
  co_return delivery.has_value();
}

runtime::Awaitable<void> AmbrelSwitch::post() {
  std::vector<runtime::StreamProducer<std::monostate>> listeners;
  {
    // The producers are copied under the lock and fed after it is released, so no yield runs with
    // mutex_ held.
    std::lock_guard lock(mutex_);
    for (const auto& [id, l] : listeners_) listeners.push_back(l);
  }
  for (const auto& l : listeners) l.yield(std::monostate{});
  if (bus_) {
    auto sent = switch_signal::post_notification(
        *bus_, ex_, switch_signal::Notification::Switch,
        [weak = weak_from_this()](const std::string& sender) {
          if (auto self = weak.lock()) self->posting_as(sender);
        });
    co_await std::move(sent);
  }
}

runtime::Awaitable<AmbrelSwitch::Postings> AmbrelSwitch::postings() {
  Postings postings;
  // When more than kKept deliveries wait, the older ones go; nothing is lost, since they are all
  // alike.
  auto [producer, stream] =
      runtime::make_stream<std::monostate>(runtime::StreamBuffering::newest_n(kKept));
  postings.deliveries_ = std::move(stream);
  {
    std::lock_guard lock(mutex_);
    postings.id_ = next_id_++;
    // Entered before the bus registration is awaited, so local posts made during that wait are
    // already buffered.
    listeners_.emplace(postings.id_, producer);
  }
  // Set before the wait below: if that throws, the destructor can still remove the listener.
  postings.owner_ = weak_from_this();
  if (bus_) {
    auto registration = register_on_bus(*bus_, ex_);
    auto first = co_await std::move(registration);
    postings.bus_ = std::make_shared<runtime::Task<void>>(
        runtime::spawn<void>(ex_, follow_bus(*bus_, ex_, std::move(first), producer, weak_from_this())));
  }
  co_return postings;
}

void AmbrelSwitch::forget(long id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

runtime::Awaitable<bool> wait_for_switch(user_defaults::UserDefaults& defaults, AmbrelSwitch& signal, bool want,
                                         bool waits) {
  // Without waiting, the answer is one reading of the setting.
  if (!waits) co_return paused(defaults) == want;
  try {
    // Listening starts before the setting is read. The other way round, a change between the
    // reading and the registration would go unnoticed.
    auto registration = signal.postings();
    auto postings = co_await std::move(registration);
    if (paused(defaults) == want) co_return true;
    for (;;) {
      const bool delivered = co_await postings.next();
      if (!delivered) co_return false;
      // A signal only prompts a fresh look; when the setting still differs, the wait goes on.
      if (paused(defaults) == want) co_return true;
    }
  } catch (...) {
    // Cancellation is answered with false, like an ended stream; other failures reach the caller.
    if (runtime::is_cancellation(std::current_exception())) co_return false;
    throw;
  }
}

}  // namespace ambrel_hosting
