#include "runtime/signals.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include "coroutine_harness/coroutine_harness.hpp"

namespace {

class SignalsTest : public coroutine_harness::RuntimeTest {};

// The signal is sent to this thread only, so no other thread of the test
// program (whose mask may not block it) can take it.
TEST_F(SignalsTest, ABlockedSignalIsTakenByTheWaiterAndNotBefore) {
  runtime::block_signals({SIGUSR2});
  auto waiting = coroutine_harness::start(io_, runtime::wait_for_signal({SIGUSR1, SIGUSR2}));
  run();
  EXPECT_FALSE(waiting.done());
  ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR2), 0);
  EXPECT_TRUE(settle([&] { return waiting.done(); }));
  EXPECT_EQ(waiting.get(), SIGUSR2);

  // Sent before anyone waits: it stays pending for the next waiter.
  ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR2), 0);
  auto later = coroutine_harness::start(io_, runtime::wait_for_signal({SIGUSR2}));
  EXPECT_TRUE(settle([&] { return later.done(); }));
  EXPECT_EQ(later.get(), SIGUSR2);
}

TEST_F(SignalsTest, CancellingTheWaitEndsIt) {
  runtime::block_signals({SIGUSR2});
  auto waiting = coroutine_harness::start(io_, runtime::wait_for_signal({SIGUSR2}));
  run();
  waiting.cancel();
  EXPECT_TRUE(settle([&] { return waiting.done(); }));
  EXPECT_TRUE(waiting.cancelled());
}

}  // namespace
