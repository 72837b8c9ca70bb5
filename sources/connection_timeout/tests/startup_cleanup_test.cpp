/*
 * Checks the guard through its public calls on an io_context polled by hand. One test holds the
 * registered work open at a gate while two askers wait and one is cancelled; the other walks a
 * table of guards that have no work to run.
 */
#include "connection_timeout/startup_cleanup.hpp"

#include <gtest/gtest.h>

#include "concurrency_support/one_shot_continuation.hpp"
#include "coroutine_harness/coroutine_harness.hpp"

namespace connection_timeout {
namespace {

namespace asio = boost::asio;
using Phase = ConnectionStartupCancellation::Phase;
using runtime::run_until_idle;
using coroutine_harness::start;

TEST(ConnectionStartupCancellationTest, ConcurrentCleanUpsRunTheWorkOnce) {
  asio::io_context io;
  ConnectionStartupCancellation guard;
  auto gate = std::make_shared<concurrency_support::OneShotContinuation<int>>();
  int runs = 0;
  ASSERT_TRUE(guard.registerCleanup([&]() -> asio::awaitable<void> {
    ++runs;
    co_await gate->wait();
  }));
  auto first = start(io, guard.cleanUp());
  // Both askers are started before the work can finish, so one takes the work and the other joins
  // its waiters.
  auto second = start(io, guard.cleanUp());
  run_until_idle(io);
  EXPECT_EQ(guard.phase(), Phase::Cleaning);
  first.cancel();  // a cancelled asker still waits for the work to end
  run_until_idle(io);
  EXPECT_FALSE(first.done());
  EXPECT_FALSE(second.done());
  gate->resume(0);
  run_until_idle(io);
  EXPECT_TRUE(first.done());
  // The cancelled asker ends normally, not with a cancellation error.
  EXPECT_FALSE(first.failed());
  EXPECT_TRUE(second.done());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(guard.phase(), Phase::Cleaned);
  // An asker that comes after the end finds Cleaned and returns without a second run.
  auto later = start(io, guard.cleanUp());
  run_until_idle(io);
  EXPECT_TRUE(later.done());
  EXPECT_EQ(runs, 1);
}

TEST(ConnectionStartupCancellationTest, NothingToCleanReturnsAtOnce) {
  struct Case {
    const char* name;
    void (*prepare)(ConnectionStartupCancellation&);
    Phase after;
  };
  // Only the fresh guard changes phase, to Cleaned; a claimed or cancelled one keeps its own.
  const Case cases[] = {
      {"fresh", [](ConnectionStartupCancellation&) {}, Phase::Cleaned},
      {"claimed", [](ConnectionStartupCancellation& g) { g.claim(); }, Phase::Claimed},
      {"cancelled", [](ConnectionStartupCancellation& g) { g.cancelStart(); }, Phase::Cancelled},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    ConnectionStartupCancellation guard;
    c.prepare(guard);
    auto done = start(io, guard.cleanUp());
    run_until_idle(io);
    EXPECT_TRUE(done.done()) << c.name;
    EXPECT_EQ(guard.phase(), c.after) << c.name;
  }
}

}  // namespace
}  // namespace connection_timeout
