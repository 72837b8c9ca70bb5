#pragma once
// The benchmark's processes besides the measuring one, each started as this same program with a
// role argument, announcing itself with a "ready key=value" line and ending when its standard
// input closes.

#include <cstdint>
#include <string>
#include <vector>

#include "engine_calls.hpp"
#include "fixture_process/fixture_process.hpp"

namespace bench_session {

// --target: the service both paths reach, on 127.0.0.1 (see measure.hpp for what it speaks).
// Announces "ready port=N".
int run_target();

// --host <secret hex> <owner group public key hex> <port>: an engine host serving `port` to the
// owner group. Announces "ready id=<public key hex> udp=<ports>" once its endpoint is online
// (the ports of its UDP sockets that listen on every address, comma-separated).
int run_host(const std::vector<std::string>& args);

// Starts the host of a fresh key as this program's --host role, serving `target_port` to the
// group of `owner_secret`; returns once it announced itself online.
fixture_process::FixtureProcess start_host(const Bytes& owner_secret, std::uint16_t target_port);

// The body of each benchmark's main: runs the role `argv` names (--target, --host) or else
// `bench`, and tells a failure on standard error after `name`.
int role_main(int argc, char** argv, const char* name, int (*bench)(int, char**));

// A failure unwinds to main, so that everything started so far (the processes, sshd and its
// forward, the namespaces) is stopped by its owner on the way.
[[noreturn]] void fail(const std::string& why);

Bytes random_bytes(std::size_t n);

// Sends all `n` bytes on the connected socket `s`, waiting as long as it blocks (no SIGPIPE);
// false once a send fails or the other end is gone.
bool send_all(int s, const std::uint8_t* data, std::size_t n);

}  // namespace bench_session
