/*
 * Checks that cancelling a token reaches its descendants, that on_cancel handlers run exactly once
 * while their registration lives, and that waiting coroutines stop. The first tests use tokens
 * alone. The later ones drive an event loop by hand, where run carries the coroutine as far as it
 * can go before the test looks at the result.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "coroutine_harness/runtime_test.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using coroutine_harness::RuntimeTest;

TEST(CancellationTokenTest, CancelReachesGrandchildrenButNotParents) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();

  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
}

TEST(CancellationTokenTest, ChainHoldsThroughDroppedIntermediateTokens) {
  CancellationToken root;
  // The two tokens in between are temporaries, destroyed at the end of this line, so the link from
  // root to leaf cannot depend on someone holding them.
  auto leaf = root.child().child().child();
  root.cancel();
  EXPECT_TRUE(leaf.is_cancelled());
}

TEST(CancellationTokenTest, ChildOfCancelledTokenStartsCancelled) {
  CancellationToken root;
  root.cancel();
  EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancellationTokenTest, HandlersRunOnceOnTheCancellingThread) {
  CancellationToken root;
  auto grandchild = root.child().child();
  std::thread::id ran_on;
  int runs = 0;
  auto reg = grandchild.on_cancel([&] {
    ran_on = std::this_thread::get_id();
    ++runs;
  });
  std::thread canceller([&] { root.cancel(); });
  // Taken before join, since a joined thread object reports an empty id.
  const auto canceller_id = canceller.get_id();
  canceller.join();
  // A second cancel must not run the handler again.
  root.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, canceller_id);
}

TEST(CancellationTokenTest, HandlerRunsAtOnceWhenAlreadyCancelled) {
  CancellationToken token;
  token.cancel();
  bool ran = false;
  auto reg = token.on_cancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(CancellationTokenTest, ResetRegistrationNeverRuns) {
  CancellationToken token;
  int runs = 0;
  {
    // The registration is destroyed with this block, which removes its handler. Had it stayed, the
    // total would be 11.
    auto reg = token.on_cancel([&] { ++runs; });
  }
  auto kept = token.on_cancel([&] { runs += 10; });
  token.cancel();
  EXPECT_EQ(runs, 10);
}

TEST(CancellationTokenTest, ConcurrentCancelAndRegisterRunEachHandlerExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    CancellationToken token;
    std::atomic<int> runs{0};
    std::vector<CancellationRegistration> regs;
    std::thread canceller([&] { token.cancel(); });
    // A handler is registered either before the cancel, and run by it, or after, and run inside
    // on_cancel. The registrations are kept in regs, because dropping one could remove its handler
    // before the cancel arrives.
    for (int i = 0; i < 20; ++i) regs.push_back(token.on_cancel([&] { runs.fetch_add(1); }));
    canceller.join();
    EXPECT_EQ(runs.load(), 20);
  }
}

class CancelledAwaitTest : public RuntimeTest {};

TEST_F(CancelledAwaitTest, AwaitingCancelledWakesOnCancelFromAnotherThread) {
  CancellationToken root;
  auto grandchild = root.child().child();
  bool woke = false;
  auto t = spawn(ex(), [](CancellationToken tok, bool* w) -> Awaitable<void> {
    co_await tok.cancelled();
    *w = true;
  }(grandchild, &woke));
  run();
  EXPECT_FALSE(woke);
  // The loop is not running at this point, so the coroutine resumes only in the next run.
  std::thread([&] { root.cancel(); }).join();
  run();
  EXPECT_TRUE(woke);
}

TEST_F(CancelledAwaitTest, WithCancellationStopsTheOperation) {
  CancellationToken token;
  bool cancelled = false;
  auto t = spawn(ex(), [](CancellationToken tok, bool* c) -> Awaitable<void> {
    try {
      co_await with_cancellation(tok, sleep(1h));
    } catch (const SystemError& e) {
      *c = e.code() == cancelled_code();
    }
  }(token, &cancelled));
  run();
  token.cancel();
  run();
  EXPECT_TRUE(cancelled);
  // Time was not advanced, so the cancel alone ended the sleep, and its timer must not be left
  // behind.
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST_F(CancelledAwaitTest, WithAnAlreadyCancelledTokenTheOperationNeverStarts) {
  CancellationToken token;
  token.cancel();
  bool started = false;
  bool threw = false;
  auto t = spawn(ex(), [](CancellationToken tok, bool* s, bool* th) -> Awaitable<void> {
    try {
      // Calling the lambda only creates a suspended coroutine; the flag is set once its body runs.
      co_await with_cancellation(tok, [](bool* st) -> Awaitable<void> {
        *st = true;
        co_return;
      }(s));
    } catch (const SystemError&) {
      *th = true;
    }
  }(token, &started, &threw));
  run();
  EXPECT_FALSE(started);
  EXPECT_TRUE(threw);
}

}  // namespace
}  // namespace runtime
