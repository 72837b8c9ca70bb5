#pragma once
// Handlers parked by the kit outside asio's own operations. When an execution context shuts down
// with such handlers still parked (their coroutines will never run again), they are dropped, so
// the suspended coroutine frames are freed instead of leaking.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace runtime::detail {

struct Parked {
  virtual ~Parked() = default;
  /// Drops the parked handler without running it (its context is shutting down).
  virtual void abandon() = 0;
};

/// Tracks `p` (weakly) until the context of `ex` shuts down.
void track_parked(const boost::asio::any_io_executor& ex, const std::shared_ptr<Parked>& p);

}  // namespace runtime::detail
