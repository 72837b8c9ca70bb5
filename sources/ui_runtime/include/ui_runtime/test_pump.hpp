#pragma once
// For tests: runs the kit's queue and Qt's posted events until both are idle.
// Work posted to the main-thread executor travels as Qt posted events, so one
// pump settles coroutines on the main thread, layout and update requests, and
// deferred deletes alike. Time does not move: under a manual clock, advance()
// it and pump again.
//
//   clock.advance(std::chrono::milliseconds(500));
//   ui_runtime::pump_until_idle();
//
// Threads: main thread only. Bounded: gives up after `max_rounds` rounds that
// still made progress and returns false then (something re-posts forever).

#include <cstddef>

#include <boost/asio/io_context.hpp>

namespace ui_runtime {

/// Pumps until a round runs no kit work and no main-thread work is pending.
/// `io`, when given, is a test's own io_context that is run in each round too.
bool pump_until_idle(boost::asio::io_context* io = nullptr, std::size_t max_rounds = 10'000);

}  // namespace ui_runtime
