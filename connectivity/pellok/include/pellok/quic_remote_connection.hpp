// A QUIC connection as its remote's state actor uses it. The connection is held weakly: it stays
// its owner's and closes when the owner drops it; once it is gone, every operation does nothing
// and closed() has completed.
//
// Threads: the connection's executor (the socket's), as every QUIC handle.
#pragma once

#include "pellok/remote_connection.hpp"
#include "quic/connection.hpp"

namespace pellok {

class QuicRemoteConnection final : public RemoteConnection {
 public:
  explicit QuicRemoteConnection(const quic::Connection& connection);

  [[nodiscard]] std::uint64_t id() const override { return id_; }
  [[nodiscard]] bool alive() const override;
  [[nodiscard]] quic::Side side() const override { return side_; }

  [[nodiscard]] std::vector<quic::PathInfo> paths() const override;
  [[nodiscard]] std::optional<quic::PathInfo> path(quic::PathId id) const override;
  std::optional<quic::PathError> open_path(const quic::Address& remote, quic::PathStatus initial) override;
  bool close_path(quic::PathId id, std::uint64_t code) override;
  void set_path_status(quic::PathId id, quic::PathStatus status) override;
  void set_path_idle_timeout(quic::PathId id, std::chrono::nanoseconds timeout) override;
  void ping_path(quic::PathId id) override;
  [[nodiscard]] std::optional<quic::PathStats> path_stats(quic::PathId id) const override;

  [[nodiscard]] runtime::BroadcastReceiver<quic::PathEvent> path_events() const override;
  [[nodiscard]] runtime::BroadcastReceiver<std::uint64_t> punch_requests() const override;
  // Follows the connection's path events to their end, which comes with the close.
  runtime::Awaitable<ConnectionCloseInfo> closed() override;

  [[nodiscard]] bool nat_traversal_enabled() const override;
  [[nodiscard]] std::vector<quic::Address> nat_candidates() const override;
  diagnostics::Result<void, quic::NatTraversalError> add_nat_candidate(const quic::Address& local) override;
  void remove_nat_candidate(const quic::Address& local) override;
  [[nodiscard]] diagnostics::Result<std::vector<quic::Address>, quic::NatTraversalError> remote_nat_candidates()
      const override;
  diagnostics::Result<std::vector<quic::Address>, quic::NatTraversalError> initiate_nat_traversal_round() override;

 private:
  std::optional<quic::Connection> get() const;

  quic::WeakConnection weak_;
  std::uint64_t id_;
  quic::Side side_;
  // Taken while the connection was there: a receiver of a connection that is gone is closed.
  runtime::BroadcastReceiver<quic::PathEvent> close_feed_;
  runtime::BroadcastReceiver<quic::PathEvent> events_;
  runtime::BroadcastReceiver<std::uint64_t> punches_;
};

}  // namespace pellok
