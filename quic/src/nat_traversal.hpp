#pragma once
// NAT traversal of one connection: the local candidate addresses this side advertises (the
// server) or offers in a round (the client), the peer's candidates, and punching rounds, in
// which the server probes the client's candidates so its translator opens, and the client
// opens paths to the server's candidates that answer. No I/O: advertisements and probes go to
// the shared outbox; paths are opened through the path validation.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "diagnostics/result.hpp"
#include "path_context.hpp"
#include "path_validation.hpp"

namespace quic::detail {

class NatTraversal {
 public:
  explicit NatTraversal(PathContext& ctx) : ctx_(ctx) {}
  NatTraversal(const NatTraversal&) = delete;
  NatTraversal& operator=(const NatTraversal&) = delete;

  diagnostics::Result<void, NatTraversalError> add_local_candidate(const Address& a);
  void remove_local_candidate(const Address& a);
  std::vector<Address> local_candidates() const;
  // The client's view of the server's candidates.
  diagnostics::Result<std::vector<Address>, NatTraversalError> remote_candidates() const;
  // The client starts a round: the server is asked to probe every local candidate, and every
  // candidate of the server is probed (returned).
  diagnostics::Result<std::vector<Address>, NatTraversalError> initiate_round(PathValidation& paths,
                                                                              std::uint64_t now);
  std::uint64_t round() const { return round_; }

  void on_add_address(const ext::AddAddress& m);
  void on_remove_address(const ext::RemoveAddress& m);
  void on_reach_out(const ext::ReachOut& m, std::uint64_t now);
  void on_punch_probe(const Address& from, PathValidation& paths, std::uint64_t now);
  void on_connection_closed() { probes_.clear(); }

  std::optional<std::uint64_t> next_deadline() const;
  void on_timeout(std::uint64_t now);

 private:
  struct Probe {
    Address to;
    std::uint64_t round;
    std::uint32_t left;
    std::uint64_t next;
  };

  PathContext& ctx_;
  std::map<Address, std::uint64_t> local_candidates_;  // address -> sequence number
  std::uint64_t next_address_seq_ = 0;
  std::map<std::uint64_t, Address> remote_candidates_;  // the peer's, by its sequence number
  std::uint64_t round_ = 0;
  std::vector<Probe> probes_;  // the server's probes of the current round
};

}  // namespace quic::detail
