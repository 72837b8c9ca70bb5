#pragma once
// The feeds a connection's readers subscribe to: path events, observed addresses and punch
// requests, published from the notices the path table leaves. A reader that falls behind is
// told how many items it missed. Once the connection has closed the feeds end, after what they
// still hold, also for readers that subscribe later. On the connection's executor.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "path_context.hpp"
#include "runtime/broadcast.hpp"

namespace quic::detail {

class PathFeeds {
 public:
  static constexpr std::size_t kEventBacklog = 64;

  PathFeeds();

  void publish(std::vector<Notice> notices);
  void end();

  runtime::BroadcastReceiver<PathEvent> subscribe_events() const;
  runtime::BroadcastReceiver<ObservedAddress> subscribe_observed() const;
  runtime::BroadcastReceiver<std::uint64_t> subscribe_punch_requests() const;

 private:
  // A feed is made when its first reader subscribes: nobody could see what was published
  // before, and most connections never have a reader.
  template <class T>
  struct Feed {
    std::size_t backlog;
    mutable std::optional<runtime::BroadcastSender<T>> sender;
    void send(T value) {
      if (sender) sender->send(std::move(value));
    }
    runtime::BroadcastReceiver<T> subscribe() const;
  };

  Feed<PathEvent> events_{kEventBacklog, {}};
  Feed<ObservedAddress> observed_{16, {}};
  Feed<std::uint64_t> punch_requests_{16, {}};
  bool ended_ = false;
};

}  // namespace quic::detail
