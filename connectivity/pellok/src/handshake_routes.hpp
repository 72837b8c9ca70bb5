// Where the handshakes of this endpoint's dialled connections have gone. A connection dialled
// through a remote's endpoint-id address sends every datagram through the remote's actor, which
// sends it wherever the remote's traffic goes now; that may move to another of the remote's
// addresses while the handshake still runs. A QUIC server keeps a handshake on the address pair
// it began on and drops what reaches it on another, so a handshake that followed the move would
// never finish. Hence a handshake's destinations only grow: each of its datagrams goes where the
// remote's traffic goes now and to every destination its earlier datagrams went to. Datagrams
// after the handshake follow the traffic alone.
//
// A handshake is known by its long headers (first byte & 0x80), which carry the dialling side's
// source connection ID: it stays the same for the whole handshake and differs between
// connections.
//
// A protocol core: no clock (callers pass `now`), no I/O. Threads: one owner (the remote's actor).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pellok/transport_addr.hpp"
#include "runtime/clock.hpp"

namespace pellok {

// The source connection ID of a dialling side's handshake, its bytes as they are. (A string, not a
// byte vector: g++ 12 warns falsely on ordering byte vectors in a map; docs/compiler-notes.md.)
using HandshakeKey = std::string;

// The handshake `datagram` belongs to: the source connection ID of its first long-header packet,
// looking at each segment of `segment_size` bytes when it is set (one transmit may carry several
// datagrams). None when it holds short headers only, when no long header can be read up to its
// source connection ID, or when that ID is empty (such handshakes cannot be told apart).
std::optional<HandshakeKey> handshake_of(std::span<const std::uint8_t> datagram,
                                         std::optional<std::size_t> segment_size = std::nullopt);

class HandshakeRoutes {
 public:
  // A handshake is forgotten this long after its last datagram: longer than a dialled
  // connection's handshake may stay silent (its handshake limit is its idle timeout, 30 s).
  static constexpr std::chrono::seconds kForgetAfter{30};
  // Handshakes kept at once; beyond, the one whose last datagram is oldest is forgotten.
  static constexpr std::size_t kMaxHandshakes = 32;

  // The destinations of a datagram of handshake `key` whose remote's traffic goes to `current`
  // now: `current` in its order, then the handshake's earlier destinations that it lacks, oldest
  // first. Records them as the handshake's. Forgets handshakes idle for kForgetAfter first.
  std::vector<TransportAddr> route(const HandshakeKey& key, std::vector<TransportAddr> current,
                                   runtime::Instant now);

  [[nodiscard]] std::size_t size() const noexcept { return handshakes_.size(); }

 private:
  struct Handshake {
    std::vector<TransportAddr> destinations;  // in the order first used
    runtime::Instant last_sent;
  };
  std::map<HandshakeKey, Handshake> handshakes_;
};

}  // namespace pellok
