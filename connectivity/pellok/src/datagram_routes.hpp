// Where a datagram for a remote as a whole goes (one a connection dialled through the remote's
// endpoint-id address sends): along the selected path; with none selected, to every address
// known of the remote except this endpoint's own direct addresses. A dialled connection's
// handshake also goes on reaching everywhere it reached before (handshake_routes.hpp).
//
// A passive part: no clock (callers pass `now`), no I/O, nothing it waits for. Threads: one owner
// (the remote's actor).
#pragma once

#include <optional>
#include <set>
#include <vector>

#include "handshake_routes.hpp"
#include "pellok/direct_addrs.hpp"
#include "pellok/network_path.hpp"
#include "pellok/path_state.hpp"
#include "pellok/transports_sender.hpp"

namespace pellok {

class DatagramRoutes {
 public:
  // The paths `datagram` goes on; none when nothing is known of the remote.
  std::vector<NetworkPath> route(const SendDatagram& datagram, const std::optional<TransportAddr>& selected,
                                 const std::set<DirectAddr>& own, const PathStateMap& known, runtime::Instant now);

 private:
  HandshakeRoutes handshakes_;  // where the dialled connections' handshakes have gone
};

}  // namespace pellok
