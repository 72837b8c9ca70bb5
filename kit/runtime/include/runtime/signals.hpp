#pragma once
// Process signals read as events. A signal that a program wants to handle in
// a coroutine is blocked in every thread (block_signals() on the main thread
// before any other thread starts: threads inherit the mask) and read from a
// signalfd, so no handler runs at an arbitrary point of an arbitrary thread.
//
//   runtime::block_signals({SIGTERM});          // first thing in main()
//   ... start the pool ...
//   int signal = co_await runtime::wait_for_signal({SIGTERM});
//
// Threads: block_signals() on the thread whose mask (and whose future
// threads' mask) it sets; wait_for_signal() on any executor. A signal sent
// to the process is taken by one waiter; with no waiter it stays pending.

#include <initializer_list>
#include <vector>

#include "runtime/task.hpp"

namespace runtime {

/// Adds `signals` to the calling thread's blocked set.
void block_signals(std::initializer_list<int> signals);

/// Waits until one of `signals` (blocked in every thread) is pending for the
/// process or the calling thread, takes it and returns its number.
/// Cancellable; throws std::system_error when no signalfd can be made.
Awaitable<int> wait_for_signal(std::vector<int> signals);

}  // namespace runtime
