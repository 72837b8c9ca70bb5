// What the remote map and remote-state actor tests share: a connection whose answers the test
// scripts and whose calls it records (the actor's rules are checked against it on the manual
// clock), remote ids, and numbered messages whose order a test follows through an inbox. The
// bodies are compiled once, in scripted_connection.cpp, not in every test unit that includes this.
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
EndpointId id_of(std::uint8_t n);

// A datagram message carrying the number `n`.
RemoteStateMessage numbered(std::uint8_t n);

// The numbers of the numbered messages among `ms`, in order.
std::vector<int> numbers(const std::vector<RemoteStateMessage>& ms);

class ScriptedConnection final : public RemoteConnection {
 public:
  explicit ScriptedConnection(std::uint64_t id, quic::Side side = quic::Side::Client);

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

  void add_path(quic::PathId id, const quic::Address& remote, std::optional<std::chrono::nanoseconds> rtt = {});
  void close_now(ConnectionCloseInfo info = {});
  // The path receives `packets` more, which wakes whoever waits for it.
  void receive(quic::PathId id, std::uint64_t packets);

  std::uint64_t id() const override;
  bool alive() const override;
  quic::Side side() const override;
  std::vector<quic::PathInfo> paths() const override;
  std::optional<quic::PathInfo> path(quic::PathId id) const override;
  std::optional<quic::PathError> open_path(const quic::Address& remote, quic::PathStatus initial) override;
  bool close_path(quic::PathId id, std::uint64_t code) override;
  void set_path_status(quic::PathId id, quic::PathStatus status) override;
  void set_path_idle_timeout(quic::PathId id, std::chrono::nanoseconds timeout) override;
  void ping_path(quic::PathId id) override;
  std::optional<quic::PathStats> path_stats(quic::PathId id) const override;
  runtime::Awaitable<void> received_beyond(quic::PathId id, std::uint64_t seen) override;
  runtime::BroadcastReceiver<quic::PathEvent> path_events() const override;
  runtime::BroadcastReceiver<std::uint64_t> punch_requests() const override;
  runtime::Awaitable<ConnectionCloseInfo> closed() override;
  bool nat_traversal_enabled() const override;
  std::vector<quic::Address> nat_candidates() const override;
  diagnostics::Result<void, quic::NatTraversalError> add_nat_candidate(const quic::Address& local) override;
  void remove_nat_candidate(const quic::Address& local) override;
  diagnostics::Result<std::vector<quic::Address>, quic::NatTraversalError> remote_nat_candidates() const override;
  diagnostics::Result<std::vector<quic::Address>, quic::NatTraversalError> initiate_nat_traversal_round() override;

 private:
  std::uint64_t id_;
  quic::Side side_;
  runtime::BroadcastReceiver<quic::PathEvent> events_rx_;
  runtime::BroadcastReceiver<std::uint64_t> punch_rx_;
};

}  // namespace pellok::testing
