#pragma once
// The connection attempts an endpoint holds while their owner decides: queued for accept(), or
// handed out and not yet accepted, refused or ignored. Each holds only its first datagram. An
// attempt leaves the table when it is decided or when its handshake deadline passes, whichever
// comes first; deadlines follow arrival order, so the oldest attempt is always the next to
// expire and nothing is scanned. An undecided attempt has no transport connection yet, so the
// library's handshake timeout (which ends an accepted one by the same deadline) cannot end it.
// Also the admission rule for new attempts. Takes time as an argument; no I/O. On the
// endpoint's executor.

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "crypto/bytes.hpp"
#include "quic/address.hpp"
#include "quic/ecn.hpp"

namespace quic::detail {

class EndpointCore;

// A connection attempt waiting for its owner's decision.
struct IncomingState {
  std::weak_ptr<EndpointCore> ep;
  Address remote;
  std::optional<Ecn> ecn;
  crypto::Bytes packet;  // the first datagram
  ngtcp2_pkt_hd hd{};    // its header; points into `packet`
  // The client proved its address: with an address token of this endpoint, or by answering
  // a Retry, whose token named the destination ID of its first Initial.
  bool validated = false;
  std::optional<ngtcp2_cid> original_dcid;  // set after a Retry
  std::uint64_t arrived = 0;                // when the first Initial arrived
  std::uint64_t deadline = 0;               // the handshake must be done by then
  bool decided = false;
  bool expired = false;  // decided by the deadline
 private:
  friend class AttemptTable;
  bool handed_out_ = false;
  std::string key_;  // destination ID of the first Initial
  std::list<std::shared_ptr<IncomingState>>::iterator where_;
};

class AttemptTable {
 public:
  struct Limits {
    std::size_t retry_threshold = 256;
    std::size_t max_handshakes = 1024;
    std::size_t max_queued = 64;
  };
  enum class Admission {
    Queue,   // hold the attempt for accept()
    Retry,   // prove the address first: answer with a Retry, hold nothing
    Refuse,  // turn it away, hold nothing
  };

  explicit AttemptTable(Limits limits) : limits_(limits) {}

  // What to do with a new attempt, given how many handshakes the endpoint's connections are
  // still running. Handshakes in progress are those plus the undecided attempts.
  Admission admit(bool validated, std::size_t running) const;

  // True while an undecided attempt came with this destination ID (its client repeats itself).
  bool holds(std::span<const std::uint8_t> dcid) const;
  // Takes an admitted attempt (its deadline set) into the queue.
  void add(std::shared_ptr<IncomingState> attempt, std::span<const std::uint8_t> dcid);
  // The next queued attempt for accept(), or null; it stays in the table until decided.
  std::shared_ptr<IncomingState> hand_out();
  // The owner decided; the attempt leaves the table. Idempotent.
  void decide(IncomingState& attempt);
  // Every attempt whose deadline is at or before `now` leaves the table, decided. Returns how
  // many did.
  std::size_t expire(std::uint64_t now);
  // Decides the attempts never handed out and returns them (attempts handed out stay until
  // their owner decides).
  std::vector<std::shared_ptr<IncomingState>> take_queued();

  std::optional<std::uint64_t> next_deadline() const;
  std::size_t undecided() const { return undecided_.size(); }
  std::size_t queued() const { return queued_; }

 private:
  void remove(IncomingState& attempt);

  Limits limits_;
  std::list<std::shared_ptr<IncomingState>> undecided_;  // oldest first
  std::deque<std::weak_ptr<IncomingState>> ready_;       // not handed out yet, oldest first
  std::unordered_map<std::string, IncomingState*> by_dcid_;
  std::size_t queued_ = 0;
};

}  // namespace quic::detail
