// The engine's one asynchronous runtime: a single-threaded io_context driven
// by one dedicated thread for the life of the process.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace ambrel_core::engine_runtime {

/// The runtime's io_context, created (with its thread) on first use and never
/// shut down.
boost::asio::io_context& context();
boost::asio::any_io_executor executor();
/// True on the runtime's own thread.
bool on_runtime_thread();

}  // namespace ambrel_core::engine_runtime
