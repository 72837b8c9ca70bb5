// The engine's one asynchronous runtime: the kit's single-thread runtime,
// made on first use and never shut down. Every task the engine spawns, every
// timer and every socket event is processed on its thread.
//
// Threading: executor() may be used from any thread. spawn() may be called
// from any thread; the task runs on the runtime's thread.
#pragma once

#include <source_location>

#include <boost/asio/io_context.hpp>

#include "runtime/executor.hpp"

namespace ambrel_core::engine_runtime {

/// The runtime (and its thread, named "ambrel-core"), created on first use.
runtime::SingleThreadRuntime& instance();
/// The runtime's io_context executor.
boost::asio::io_context::executor_type executor();

/// Starts `task` on the runtime, detached: it runs on until it ends and
/// outlives whatever started it. A failure ends only that task and is
/// reported as an issue (with the place it was spawned from); a cancellation
/// is not a failure.
void spawn(runtime::Awaitable<void> task, std::source_location where = std::source_location::current());

}  // namespace ambrel_core::engine_runtime
