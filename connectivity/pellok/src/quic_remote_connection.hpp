// A QUIC connection as the remote-state actor sees it. The adapter holds the connection
// weakly, so the actor never keeps a connection open that its owner dropped: every operation
// looks it up first and does nothing (or reports nothing) once it is gone.
//
// Threads: the connection's executor, like the connection itself.
#pragma once

#include <memory>

#include "pellok/remote_connection.hpp"
#include "quic/connection.hpp"

namespace pellok {

std::shared_ptr<RemoteConnection> remote_connection(const quic::Connection& connection);

}  // namespace pellok
