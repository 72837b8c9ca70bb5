#pragma once
// The benchmark's processes besides the measuring one, each started as this same program with a
// role argument, announcing itself with a "ready key=value" line and ending when its standard
// input closes.

#include <cstdint>
#include <string>
#include <vector>

namespace bench_session {

// --target: the service both paths reach, on 127.0.0.1 (see measure.hpp for what it speaks).
// Announces "ready port=N".
int run_target();

// --host <secret hex> <owner group public key hex> <port>: an engine host serving `port` to the
// owner group. Announces "ready id=<public key hex> udp=<ports>" once its endpoint is online
// (the ports of its UDP sockets that listen on every address, comma-separated).
int run_host(const std::vector<std::string>& args);

}  // namespace bench_session
