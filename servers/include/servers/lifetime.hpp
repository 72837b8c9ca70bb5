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

// Raises this process's limit of open descriptors to the hard limit, so that a server holds as
// many connections as the system lets it; the limit now (the soft one, when it cannot be raised).
std::uint64_t raise_descriptor_limit();

// Reads control lines from standard input, answers each with `control(line)` followed by a line
// break, and stops `io` when standard input ends.
void start_control_loop(boost::asio::io_context& io, std::function<std::string(const std::string&)> control);

}  // namespace servers
