// The pumps' and the relay's views of a QUIC connection and its streams.
// Like the handles they wrap, these belong to the endpoint's executor (the
// engine runtime's) and keep the connection open while they live.
#pragma once

#include <memory>

#include "ambrel_core/forward.hpp"
#include "ambrel_core/media.hpp"
#include "quic/connection.hpp"
#include "quic/stream.hpp"

namespace ambrel_core::quic_link {

/// A bidirectional stream as the stream pump uses it.
std::unique_ptr<forward::PeerStream> peer_stream(quic::BiStream stream);

/// A connection's datagrams as the media relay uses them.
std::shared_ptr<media::DatagramLink> datagram_link(quic::Connection connection);

}  // namespace ambrel_core::quic_link
