// What the remote map and remote-state actor tests share: a connection whose answers the test
// scripts and whose calls it records (the actor's rules are checked against it on the manual
// clock), remote ids, and numbered messages whose order a test follows through an inbox.
#pragma once

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "pellok/remote_connection.hpp"
#include "pellok/remote_map.hpp"
#include "runtime/notify.hpp"

namespace pellok::testing {

// The id of a key whose first secret byte is `n`.
inline EndpointId id_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> s{};
  s[0] = n;
  return SecretKey::from_bytes(s).public_key();
}

// A datagram message carrying the number `n`.
inline RemoteStateMessage numbered(std::uint8_t n) {
  SendDatagram d;
  d.contents = {n};
  return d;
}

// The numbers of the numbered messages among `ms`, in order.
inline std::vector<int> numbers(const std::vector<RemoteStateMessage>& ms) {
  std::vector<int> out;
  for (const auto& m : ms) {
    const auto* d = std::get_if<SendDatagram>(&m);
    if (d && !d->contents.empty()) out.push_back(d->contents[0]);
  }
  return out;
}

class ScriptedConnection final : public RemoteConnection {
 public:
  explicit ScriptedConnection(std::uint64_t id, quic::Side side = quic::Side::Client) : id_(id), side_(side) {
    std::tie(events_tx, events_rx_) = runtime::broadcast<quic::PathEvent>(64);
    std::tie(punch_tx, punch_rx_) = runtime::broadcast<std::uint64_t>(64);
  }

  // Script.
  bool is_alive = true;
  std::vector<quic::PathInfo> path_list;
  std::map<quic::PathId, quic::PathStats> stats;
  std::map<quic::Address, quic::PathError> open_refusals;  // else the open is pending
  bool nat_enabled = true;
  std::optional<quic::NatTraversalError> remote_candidates_error;
  std::vector<quic::Address> remote_candidates;
  std::optional<quic::NatTraversalError> round_error;
  std::optional<ConnectionCloseInfo> close_info;  // set (and notified) when the test closes it
  runtime::Notify closing;                        // also told of each packet receive() counts
  runtime::BroadcastSender<quic::PathEvent> events_tx;
  runtime::BroadcastSender<std::uint64_t> punch_tx;

  // Record.
  std::vector<std::pair<quic::Address, quic::PathStatus>> opens;
  std::vector<std::pair<quic::PathId, std::uint64_t>> closed_paths;
  std::map<quic::PathId, quic::PathStatus> statuses;
  std::map<quic::PathId, std::chrono::nanoseconds> idle_timeouts;
  std::vector<quic::PathId> pings;
  std::vector<quic::Address> candidates;  // this side's advertised ones
  int rounds = 0;          // rounds started
  int round_attempts = 0;  // rounds asked for, started or not

  void add_path(quic::PathId id, const quic::Address& remote, std::optional<std::chrono::nanoseconds> rtt = {}) {
    path_list.push_back(quic::PathInfo{id, remote, quic::PathStatus::Backup, true});
    if (rtt) {
      quic::PathStats s;
      s.rtt = *rtt;
      stats[id] = s;
    }
  }
  void close_now(ConnectionCloseInfo info = {}) {
    close_info = std::move(info);
    closing.notify_all();
  }
  // The path receives `packets` more, which wakes whoever waits for it.
  void receive(quic::PathId id, std::uint64_t packets) {
    stats[id].received_packets += packets;
    closing.notify_all();
  }

  std::uint64_t id() const override { return id_; }
  bool alive() const override { return is_alive; }
  quic::Side side() const override { return side_; }
  std::vector<quic::PathInfo> paths() const override { return path_list; }
  std::optional<quic::PathInfo> path(quic::PathId id) const override {
    for (const auto& p : path_list) {
      if (p.id == id) return p;
    }
    return std::nullopt;
  }
  std::optional<quic::PathError> open_path(const quic::Address& remote, quic::PathStatus initial) override {
    opens.emplace_back(remote, initial);
    const auto it = open_refusals.find(remote);
    if (it == open_refusals.end()) return std::nullopt;
    return it->second;
  }
  bool close_path(quic::PathId id, std::uint64_t code) override {
    closed_paths.emplace_back(id, code);
    return true;
  }
  void set_path_status(quic::PathId id, quic::PathStatus status) override { statuses[id] = status; }
  void set_path_idle_timeout(quic::PathId id, std::chrono::nanoseconds timeout) override { idle_timeouts[id] = timeout; }
  void ping_path(quic::PathId id) override { pings.push_back(id); }
  std::optional<quic::PathStats> path_stats(quic::PathId id) const override {
    const auto it = stats.find(id);
    if (it == stats.end()) return std::nullopt;
    return it->second;
  }
  runtime::Awaitable<void> received_beyond(quic::PathId id, std::uint64_t seen) override {
    co_await closing.wait_until([this, id, seen] {
      const auto it = stats.find(id);
      return close_info || !path(id) || it == stats.end() || it->second.received_packets > seen;
    });
  }
  runtime::BroadcastReceiver<quic::PathEvent> path_events() const override { return events_tx.subscribe(); }
  runtime::BroadcastReceiver<std::uint64_t> punch_requests() const override { return punch_tx.subscribe(); }
  runtime::Awaitable<ConnectionCloseInfo> closed() override {
    auto closed_now = [this] { return close_info.has_value(); };
    co_await closing.wait_until(closed_now);
    co_return *close_info;
  }
  bool nat_traversal_enabled() const override { return nat_enabled; }
  std::vector<quic::Address> nat_candidates() const override { return candidates; }
  diagnostics::Result<void, quic::NatTraversalError> add_nat_candidate(const quic::Address& local) override {
    candidates.push_back(local);
    return {};
  }
  void remove_nat_candidate(const quic::Address& local) override { std::erase(candidates, local); }
  diagnostics::Result<std::vector<quic::Address>, quic::NatTraversalError> remote_nat_candidates() const override {
    if (remote_candidates_error) return *remote_candidates_error;
    return remote_candidates;
  }
  diagnostics::Result<std::vector<quic::Address>, quic::NatTraversalError> initiate_nat_traversal_round() override {
    ++round_attempts;
    if (round_error) return *round_error;
    ++rounds;
    return remote_candidates;
  }

 private:
  std::uint64_t id_;
  quic::Side side_;
  runtime::BroadcastReceiver<quic::PathEvent> events_rx_;
  runtime::BroadcastReceiver<std::uint64_t> punch_rx_;
};

}  // namespace pellok::testing
