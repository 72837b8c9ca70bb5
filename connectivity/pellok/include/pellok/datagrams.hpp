// One or more datagrams in one shared, immutable buffer, as they travel through the relay
// channels and the socket's receive path: the relay connection's own type, so a received
// relay frame reaches QUIC without a copy.
//
// Threads: values are immutable once made and may be copied to and read from any thread.
#pragma once

#include "pellok_relay/datagrams.hpp"

namespace pellok {

using pellok_relay::Datagrams;
using pellok_relay::SharedBytes;

}  // namespace pellok
