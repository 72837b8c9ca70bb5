#pragma once

// Guards the clean-up of a connection that is being started: however many
// parties ask for it, the registered clean-up work runs at most once, every
// asker waits for that one run, and the clean-up keeps running even if an
// asker is cancelled.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace connection_timeout {

class ConnectionStartupCancellation {
 public:
  using Work = std::function<boost::asio::awaitable<void>()>;
  enum class Phase { WaitingForCleanup, Registered, Cleaning, Cleaned, Claimed, Cancelled };

  ConnectionStartupCancellation();

  // Runs the registered work once (in a task of its own) and returns when it
  // has finished; returns at once when there is nothing to clean. Never
  // throws; cancelling the caller does not shorten the wait.
  boost::asio::awaitable<void> cleanUp();

  // The connection-starting side: registers the clean-up work (only while
  // nothing is registered), takes responsibility for the connection, or
  // records that the start was cancelled before any work existed. Each
  // returns whether it changed the state.
  bool registerCleanup(Work work);
  bool claim();
  bool cancelStart();

  Phase phase() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace connection_timeout
