// The pumps' and the relay's views of a QUIC connection and its streams.
// Like the handles they wrap, these belong to the endpoint's executor (the
// engine runtime's) and keep the connection open while they live.
#pragma once

#include <memory>

#include "forward.hpp"
#include "host_connection.hpp"
#include "host_session.hpp"
#include "media.hpp"
#include "quic/connection.hpp"
#include "quic/endpoint.hpp"
#include "quic/stream.hpp"

namespace ambrel_core::quic_link {

/// A bidirectional stream as the stream pump uses it.
std::unique_ptr<forward::PeerStream> peer_stream(quic::BiStream stream);

/// A connection's datagrams as the media relay uses them.
std::shared_ptr<media::DatagramLink> datagram_link(quic::Connection connection);

/// A connection as the host's connection task and stream handlers use it.
std::shared_ptr<host::PeerConnection> peer_connection(quic::Connection connection);

/// An incoming attempt as the host's accept loop takes it.
std::unique_ptr<host::IncomingAttempt> incoming_attempt(quic::Incoming incoming);

/// The endpoint's incoming attempts, one per call; nullptr once it is closed.
host::NextAttempt next_attempt(quic::Endpoint endpoint);

}  // namespace ambrel_core::quic_link
