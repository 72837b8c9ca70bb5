#pragma once
// Does a TCP connection to this host and port come up within this time? Never
// fails, never hangs past its limit; every outcome other than an established
// connection is false, a cancelled caller's too. The connection is only opened
// and closed again: no byte is sent or read.
//
// Threads: the attempt runs as a task of its own on the caller's executor; a
// name lookup still under way at the limit is left to end by itself.

#include <cstdint>
#include <string>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace this_machine {

/// `host` is an address or a name; port 0 is refused at once.
runtime::Awaitable<bool> tcp_port_accepts(std::string host, std::uint16_t port, runtime::Duration limit);

}  // namespace this_machine
