// Opening paths to one remote's addresses on the connections this endpoint dialled (the
// accepting side opens none). A target goes on the connection's own address family, that of its
// first path: an IPv4 address IPv4-mapped on an IPv6 connection, relayed and custom targets
// under their mapped addresses, none of those or an IPv6 target on an IPv4 connection. An
// opening the connection refuses for want of path slots or connection IDs is tried again, on
// every connection, kPathOpenRetry later (next_deadline()).
//
// A passive part: no clock (callers pass `now`), no waiting; it drives only the connection it is
// given. Threads: one owner (the remote's actor).
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>

#include "pellok/mapped_addrs.hpp"
#include "pellok/remote_connection.hpp"
#include "pellok/transport_addr.hpp"
#include "runtime/clock.hpp"

namespace pellok {

namespace remote_state {
inline constexpr auto kPathOpenRetry = std::chrono::milliseconds(333);
}  // namespace remote_state

class PathOpening {
 public:
  // `mapped` shares the socket's tables of mapped addresses.
  explicit PathOpening(MappedAddrs mapped) : mapped_(std::move(mapped)) {}

  // Opens a path from `connection` to `target` with `status`, unless a path the actor registered
  // (`known`) goes there already.
  void open(RemoteConnection& connection, const std::map<quic::PathId, TransportAddr>& known,
            const TransportAddr& target, quic::PathStatus status, runtime::Instant now);

  // When the refused openings are tried again; none without any.
  [[nodiscard]] std::optional<runtime::Instant> next_deadline() const { return retry_at_; }
  // The targets to try again once that is due at `now`, in the order they were refused, each
  // once; they are taken. None before.
  std::deque<TransportAddr> take_due(runtime::Instant now);

 private:
  MappedAddrs mapped_;
  std::deque<TransportAddr> refused_;
  std::optional<runtime::Instant> retry_at_;
};

}  // namespace pellok
