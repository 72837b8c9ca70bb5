// A connection to one remote as the remote's actor holds it: the connection, the writer of its
// path watcher, and the paths the actor registered on it, by QUIC path id, with the transport
// address each goes to. The connection itself is owned by its user; an entry whose connection is
// gone (alive() false) is passed over by every rule of the actor.
//
// Threads: one owner (the remote's actor).
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "pellok/path_watcher.hpp"
#include "pellok/remote_connection.hpp"
#include "pellok/transport_addr.hpp"

namespace pellok {

struct ConnectionEntry {
  std::shared_ptr<RemoteConnection> connection;
  PathWatcherWriter watcher;
  std::map<quic::PathId, TransportAddr> paths;

  [[nodiscard]] bool alive() const { return connection && connection->alive(); }
};

// The connections of one remote, by connection id.
using ConnectionEntries = std::map<std::uint64_t, ConnectionEntry>;

}  // namespace pellok
