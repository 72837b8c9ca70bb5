#include "concurrency_support/one_shot_continuation.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "coroutine_harness/coroutine_harness.hpp"

namespace concurrency_support {
namespace {

using coroutine_harness::settle;
using coroutine_harness::start;

TEST(OneShotContinuationTest, ResultFirstOrWaiterFirst) {
  for (bool result_first : {true, false}) {
    SCOPED_TRACE(result_first);
    boost::asio::io_context io;
    OneShotContinuation<int> one_shot;
    if (result_first) one_shot.resume(7);
    auto waiter = start(io, one_shot.wait());
    settle(io);
    if (!result_first) {
      EXPECT_FALSE(waiter.done());
      one_shot.resume(7);
      settle(io);
    }
    EXPECT_EQ(waiter.get(), 7);
    EXPECT_TRUE(one_shot.isDelivered());
  }
}

TEST(OneShotContinuationTest, OnlyTheFirstResultCounts) {
  for (bool before_install : {true, false}) {
    boost::asio::io_context io;
    OneShotContinuation<int> one_shot;
    std::optional<coroutine_harness::Spawned<int>> waiter;
    if (!before_install) {
      waiter.emplace(start(io, one_shot.wait()));
      settle(io);
    }
    one_shot.resume(1);
    one_shot.resume(2);
    if (before_install) waiter.emplace(start(io, one_shot.wait()));
    settle(io);
    EXPECT_EQ(waiter->get(), 1);
    one_shot.resume(3);  // after delivery: dropped
    EXPECT_TRUE(one_shot.isDelivered());
  }
}

TEST(OneShotContinuationTest, CancellingTheWaiterDoesNotResumeIt) {
  boost::asio::io_context io;
  OneShotContinuation<int> one_shot;
  auto waiter = start(io, one_shot.wait());
  settle(io);
  waiter.cancel();
  settle(io);
  EXPECT_FALSE(waiter.done());
  one_shot.resume(5);
  settle(io);
  EXPECT_EQ(waiter.get(), 5);
}

TEST(OneShotContinuationTest, ResultsFromManyThreadsResumeOnce) {
  for (int round = 0; round < 20; ++round) {
    boost::asio::io_context io;
    auto one_shot = std::make_shared<OneShotContinuation<int>>();
    auto waiter = start(io, one_shot->wait());
    settle(io);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([one_shot, t] { one_shot->resume(t); });
    for (auto& t : threads) t.join();
    settle(io);
    const int value = waiter.get();
    EXPECT_GE(value, 0);
    EXPECT_LT(value, 4);
  }
}

TEST(OneShotContinuationDeathTest, SecondInstallStopsTheProgram) {
  EXPECT_DEATH(
      {
        boost::asio::io_context io;
        OneShotContinuation<int> one_shot;
        auto first = start(io, one_shot.wait());
        auto second = start(io, one_shot.wait());
        settle(io);
      },
      "installed twice");
}

}  // namespace
}  // namespace concurrency_support
