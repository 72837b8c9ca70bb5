/*
 * Sorts a connection's notices by type and passes each to the broadcast channel of its kind. Items
 * published before a feed has a reader are dropped, since its sender does not exist yet. Once end
 * has run, publish does nothing and new subscribers get a channel that is already over.
 */
#include "path_feeds.hpp"

#include <variant>

namespace quic::detail {

namespace {
template <class T>
runtime::BroadcastReceiver<T> ended_feed() {
  return runtime::broadcast<T>(1).second;  // its sender is gone at once
}
}  // namespace

PathFeeds::PathFeeds() = default;

template <class T>
runtime::BroadcastReceiver<T> PathFeeds::Feed<T>::subscribe() const {
  if (!sender) sender = runtime::broadcast<T>(backlog).first;
  return sender->subscribe();
}

void PathFeeds::publish(std::vector<Notice> notices) {
  if (ended_) return;
  for (auto& n : notices) {
    if (auto* e = std::get_if<PathEvent>(&n)) {
      events_.send(std::move(*e));
    } else if (auto* o = std::get_if<ObservedAddress>(&n)) {
      observed_.send(*o);
    } else if (auto* p = std::get_if<PunchRequest>(&n)) {
      punch_requests_.send(p->sequence);
    }
  }
}

void PathFeeds::end() {
  if (ended_) return;
  ended_ = true;
  // Readers see what was sent, then the end.
  events_.sender.reset();
  observed_.sender.reset();
  punch_requests_.sender.reset();
}

runtime::BroadcastReceiver<PathEvent> PathFeeds::subscribe_events() const {
  // Without this check, subscribing after the end would create a fresh sender, and its reader
  // would wait for items that publish no longer sends.
  return ended_ ? ended_feed<PathEvent>() : events_.subscribe();
}

runtime::BroadcastReceiver<ObservedAddress> PathFeeds::subscribe_observed() const {
  return ended_ ? ended_feed<ObservedAddress>() : observed_.subscribe();
}

runtime::BroadcastReceiver<std::uint64_t> PathFeeds::subscribe_punch_requests() const {
  return ended_ ? ended_feed<std::uint64_t>() : punch_requests_.subscribe();
}

}  // namespace quic::detail
