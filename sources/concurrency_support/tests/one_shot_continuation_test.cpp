/*
 * Checks a continuation that carries one result to one waiter, whichever of the two comes first.
 * The first resume() decides the value and later ones are dropped, also when several threads
 * compete. Cancelling the waiter does not end the wait, and a second waiter stops the program.
 */
#include "concurrency_support/one_shot_continuation.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "coroutine_harness/coroutine_harness.hpp"

namespace concurrency_support {
namespace {

using runtime::run_until_idle;
using coroutine_harness::start;

TEST(OneShotContinuationTest, ResultFirstOrWaiterFirst) {
  for (bool result_first : {true, false}) {
    SCOPED_TRACE(result_first);
    boost::asio::io_context io;
    OneShotContinuation<int> one_shot;
    if (result_first) one_shot.resume(7);
    auto waiter = start(io, one_shot.wait());
    run_until_idle(io);
    if (!result_first) {
      EXPECT_FALSE(waiter.done());
      one_shot.resume(7);
      run_until_idle(io);
    }
    EXPECT_EQ(waiter.get(), 7);
    EXPECT_TRUE(one_shot.isDelivered());
  }
}

TEST(OneShotContinuationTest, OnlyTheFirstResultCounts) {
  for (bool before_install : {true, false}) {
    boost::asio::io_context io;
    OneShotContinuation<int> one_shot;
    // Optional because the waiter is started either before or after the two results, depending on
    // the case.
    std::optional<coroutine_harness::Spawned<int>> waiter;
    if (!before_install) {
      waiter.emplace(start(io, one_shot.wait()));
      run_until_idle(io);
    }
    one_shot.resume(1);
    one_shot.resume(2);
    // Both results are already in when the waiter arrives, and it must still get the first.
    if (before_install) waiter.emplace(start(io, one_shot.wait()));
    run_until_idle(io);
    EXPECT_EQ(waiter->get(), 1);
    one_shot.resume(3);  // after delivery: dropped
    EXPECT_TRUE(one_shot.isDelivered());
  }
}

TEST(OneShotContinuationTest, CancellingTheWaiterDoesNotResumeIt) {
  boost::asio::io_context io;
  OneShotContinuation<int> one_shot;
  auto waiter = start(io, one_shot.wait());
  run_until_idle(io);
  waiter.cancel();
  run_until_idle(io);
  EXPECT_FALSE(waiter.done());
  // The cancelled waiter is still in place, so this result reaches it as usual.
  one_shot.resume(5);
  run_until_idle(io);
  EXPECT_EQ(waiter.get(), 5);
}

TEST(OneShotContinuationTest, ResultsFromManyThreadsResumeOnce) {
  for (int round = 0; round < 20; ++round) {
    boost::asio::io_context io;
    auto one_shot = std::make_shared<OneShotContinuation<int>>();
    auto waiter = start(io, one_shot->wait());
    run_until_idle(io);
    std::vector<std::thread> threads;
    // Which thread comes first is open, so any value from 0 to 3 is accepted below.
    for (int t = 0; t < 4; ++t) threads.emplace_back([one_shot, t] { one_shot->resume(t); });
    // Joining first ensures that all four results have been offered before the waiter runs.
    for (auto& t : threads) t.join();
    run_until_idle(io);
    const int value = waiter.get();
    EXPECT_GE(value, 0);
    EXPECT_LT(value, 4);
  }
}

TEST(OneShotContinuationDeathTest, SecondInstallStopsTheProgram) {
  // The block runs in a child process, so its end does not take the other tests with it; the last
  // argument is matched against what the child writes to stderr.
  EXPECT_DEATH(
      {
        boost::asio::io_context io;
        OneShotContinuation<int> one_shot;
        auto first = start(io, one_shot.wait());
        auto second = start(io, one_shot.wait());
        run_until_idle(io);
      },
      "installed twice");
}

}  // namespace
}  // namespace concurrency_support
