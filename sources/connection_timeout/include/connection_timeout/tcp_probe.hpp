#pragma once

// Does a TCP connection to this host and port come up within this time? Never
// fails, never hangs past its limit; every outcome other than an established
// connection is false. The connection is only opened and closed again: no
// byte is sent or read.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace connection_timeout {

// `host` is an address or a name; port 0 is refused at once. The connection
// runs on `io` (the application pool when none is given).
boost::asio::awaitable<bool> tcpPortAccepts(std::string host, std::uint16_t port, runtime::Duration timeout,
                                            runtime::Executor io = {});

}  // namespace connection_timeout
