/*
 * Adapts a QUIC connection to the RemoteConnection interface. Id and side are copied when the
 * adapter is made, so they stay readable after the connection is gone. The other operations
 * upgrade the weak handle when they need it and otherwise answer with an empty value, false or a
 * ConnectionClosed error. closed() is the long-running one: it drains a feed subscribed in the
 * constructor and returns the last statistics of the paths.
 */
#include "quic_remote_connection.hpp"

#include <map>

namespace pellok {

namespace {

template <class T>
runtime::BroadcastReceiver<T> ended_feed() {
  // The sender is destroyed when this function returns, which is what ends the feed. The explicit
  // move is needed because a structured binding is not moved implicitly on return.
  auto [tx, rx] = runtime::broadcast<T>(1);
  return std::move(rx);  // its sender is gone: the receiver reports the end
}

class QuicRemoteConnection final : public RemoteConnection {
 public:
  explicit QuicRemoteConnection(const quic::Connection& c)
      : weak_(c.downgrade()), id_(c.stable_id()), side_(c.side()), close_feed_(c.path_events()) {}

  std::uint64_t id() const override { return id_; }
  bool alive() const override {
    const auto c = weak_.upgrade();
    // A connection that others still hold but that has a close reason no longer counts as alive.
    return c && !c->close_reason();
  }
  quic::Side side() const override { return side_; }

  std::vector<quic::PathInfo> paths() const override {
    const auto c = weak_.upgrade();
    return c ? c->paths() : std::vector<quic::PathInfo>{};
  }
  std::optional<quic::PathInfo> path(quic::PathId id) const override {
    const auto c = weak_.upgrade();
    return c ? c->path(id) : std::nullopt;
  }
  // Returns an error if the path is refused at once, else nothing. Nothing does not mean that the
  // path is open yet.
  std::optional<quic::PathError> open_path(const quic::Address& remote, quic::PathStatus initial) override {
    auto c = weak_.upgrade();
    if (!c) return quic::PathError::ConnectionClosed;
    auto opened = c->open_path(remote, initial);
    if (!opened) return opened.error();
    // Looks at the outcome once without waiting: no outcome yet means still opening, and a failure
    // after this point is not reported here.
    const auto outcome = opened->poll();
    if (outcome && !*outcome) return outcome->error();
    return std::nullopt;
  }
  bool close_path(quic::PathId id, std::uint64_t code) override {
    auto c = weak_.upgrade();
    return c && c->close_path(id, code).has_value();
  }
  void set_path_status(quic::PathId id, quic::PathStatus status) override {
    if (auto c = weak_.upgrade()) (void)c->set_path_status(id, status);
  }
  void set_path_idle_timeout(quic::PathId id, std::chrono::nanoseconds timeout) override {
    auto c = weak_.upgrade();
    if (!c) return;
    // The timer is restarted only if the new timeout was accepted.
    if (c->set_path_idle_timeout(id, timeout)) (void)c->restart_path_idle_timer(id);
  }
  void ping_path(quic::PathId id) override {
    if (auto c = weak_.upgrade()) (void)c->ping_path(id);
  }
  std::optional<quic::PathStats> path_stats(quic::PathId id) const override {
    const auto c = weak_.upgrade();
    return c ? c->path_stats(id) : std::nullopt;
  }
  runtime::Awaitable<void> received_beyond(quic::PathId id, std::uint64_t seen) override {
    // Run on the spot so that the strong handle ends with the lambda, before the wait below; held
    // across the wait, it would keep the connection open.
    auto wait = [&]() -> std::optional<runtime::Awaitable<void>> {
      const auto c = weak_.upgrade();
      if (!c) return std::nullopt;
      return c->received_beyond(id, seen);  // holds no handle that keeps the connection open
    }();
    // With the connection gone this returns at once, so a return alone does not prove that
    // anything was received.
    if (wait) co_await std::move(*wait);
  }

  runtime::BroadcastReceiver<quic::PathEvent> path_events() const override {
    const auto c = weak_.upgrade();
    // A feed that has already ended lets a caller's receive loop stop instead of waiting for ever.
    return c ? c->path_events() : ended_feed<quic::PathEvent>();
  }
  runtime::BroadcastReceiver<std::uint64_t> punch_requests() const override {
    const auto c = weak_.upgrade();
    return c ? c->punch_requests() : ended_feed<std::uint64_t>();
  }

  // The connection's path feed ends when it closes; on the way each path's final statistics
  // are collected (without holding the connection open while waiting).
  runtime::Awaitable<ConnectionCloseInfo> closed() override {
    // The feed is moved out, so it serves one call: a second call finds an ended feed and returns
    // an empty list.
    auto feed = std::move(close_feed_);
    close_feed_ = ended_feed<quic::PathEvent>();
    std::map<quic::PathId, quic::PathStats> last;
    for (;;) {
      auto next = feed.recv();
      auto r = co_await std::move(next);
      if (r.closed()) break;
      if (!r.has_value()) continue;  // missed events: their statistics are lost
      const auto& e = *r.value;
      if (e.kind == quic::PathEvent::Kind::Discarded && e.stats) {
        last[e.id] = *e.stats;
      } else if (e.kind == quic::PathEvent::Kind::Abandoned) {
        // Takes the statistics while the connection can still be asked. If a Discarded event with
        // its own figures follows for the same path, it overwrites these, so the list has one
        // entry for each path.
        if (auto c = weak_.upgrade()) {
          if (auto s = c->path_stats(e.id)) last[e.id] = *s;
        }
      }
    }
    // The map makes the result ordered by path id.
    co_return ConnectionCloseInfo(last.begin(), last.end());
  }

  bool nat_traversal_enabled() const override {
    const auto c = weak_.upgrade();
    return c && c->nat_traversal_enabled();
  }
  std::vector<quic::Address> nat_candidates() const override {
    const auto c = weak_.upgrade();
    return c ? c->nat_candidates() : std::vector<quic::Address>{};
  }
  diagnostics::Result<void, quic::NatTraversalError> add_nat_candidate(const quic::Address& local) override {
    auto c = weak_.upgrade();
    if (!c) return quic::NatTraversalError::ConnectionClosed;
    return c->add_nat_candidate(local);
  }
  void remove_nat_candidate(const quic::Address& local) override {
    if (auto c = weak_.upgrade()) c->remove_nat_candidate(local);
  }
  // Unlike nat_candidates(), this tells a lost connection (an error) from an empty list.
  diagnostics::Result<std::vector<quic::Address>, quic::NatTraversalError> remote_nat_candidates() const override {
    const auto c = weak_.upgrade();
    if (!c) return quic::NatTraversalError::ConnectionClosed;
    return c->remote_nat_candidates();
  }
  diagnostics::Result<std::vector<quic::Address>, quic::NatTraversalError> initiate_nat_traversal_round() override {
    auto c = weak_.upgrade();
    if (!c) return quic::NatTraversalError::ConnectionClosed;
    return c->initiate_nat_traversal_round();
  }

 private:
  quic::WeakConnection weak_;
  std::uint64_t id_;
  quic::Side side_;
  runtime::BroadcastReceiver<quic::PathEvent> close_feed_;  // subscribed at once: no end is missed
};

}  // namespace

// The caller keeps ownership: the adapter alone does not keep the connection open.
std::shared_ptr<RemoteConnection> remote_connection(const quic::Connection& connection) {
  return std::make_shared<QuicRemoteConnection>(connection);
}

}  // namespace pellok
