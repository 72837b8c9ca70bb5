#pragma once
// How long a server process runs: until SIGTERM or SIGINT, and, when it takes control lines
// (the tests' switches, asked for with --control), until its standard input ends. Each control
// line read from standard input is answered with one line on standard output.
//
// Single-threaded: the io_context of the server process, which these stop.

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>

namespace servers {

// Stops `io` at SIGTERM or SIGINT, after calling `on_signal` (when given) with the signal's number.
void stop_on_signals(boost::asio::io_context& io, std::function<void(int signal)> on_signal = {});

// Raises this process's soft limit of open descriptors to `wanted`, or to the hard limit when
// that is lower (it never lowers it), so that a server holds the connections it means to; the
// limit now (the soft one as it was, when it cannot be raised). Without `wanted`: to the hard limit.
std::uint64_t raise_descriptor_limit(std::uint64_t wanted = UINT64_MAX);

// Reads control lines from standard input, answers each with `control(line)` followed by a line
// break, and stops `io` when standard input ends.
void start_control_loop(boost::asio::io_context& io, std::function<std::string(const std::string&)> control);

}  // namespace servers
