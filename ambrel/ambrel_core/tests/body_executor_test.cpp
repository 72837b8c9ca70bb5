// Where a future's body runs: on the thread that drives it while a poll
// drives it, on the engine runtime's thread otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "body_executor.hpp"
#include "runtime.hpp"

namespace ambrel_core::engine_runtime {
namespace {

using namespace std::chrono_literals;

TEST(BodyExecutorTest, WorkRunsOnTheDrivingThreadWhileDrivenThenOnTheRuntime) {
  auto driver = std::make_shared<BodyDriver>(executor());
  const BodyExecutor ex(driver);
  std::vector<std::thread::id> ran;

  driver->begin();
  // Given from another thread while driven: queued for the driver, in order.
  std::thread other([&] {
    ex.execute([&] { ran.push_back(std::this_thread::get_id()); });
    ex.execute([&] { ran.push_back(std::this_thread::get_id()); });
  });
  other.join();
  EXPECT_TRUE(ran.empty());
  driver->drive();
  EXPECT_EQ(ran, (std::vector<std::thread::id>(2, std::this_thread::get_id())));

  // No longer driven: the runtime's thread runs it.
  std::promise<std::thread::id> on;
  auto where = on.get_future();
  ex.execute([&] { on.set_value(std::this_thread::get_id()); });
  ASSERT_EQ(where.wait_for(5s), std::future_status::ready);
  const auto runtime_thread = where.get();
  EXPECT_NE(runtime_thread, std::this_thread::get_id());
}

// Work that keeps giving itself more work is driven for a bounded number of
// steps, then the runtime carries on with it, in order.
TEST(BodyExecutorTest, ADriveIsBoundedAndHandsTheRestOver) {
  auto driver = std::make_shared<BodyDriver>(executor());
  const BodyExecutor ex(driver);
  constexpr std::size_t kSteps = BodyDriver::kDriveLimit + 100;
  struct Counter {
    std::size_t steps = 0;
    std::size_t here = 0;  // steps run on the driving thread
    std::thread::id driving = std::this_thread::get_id();
    std::promise<void> finished;
  };
  auto counter = std::make_shared<Counter>();
  struct Step {
    BodyExecutor ex;
    std::shared_ptr<Counter> c;
    void operator()() const {
      if (std::this_thread::get_id() == c->driving) ++c->here;
      if (++c->steps == kSteps) {
        c->finished.set_value();
        return;
      }
      ex.execute(Step{ex, c});
    }
  };
  auto finished = counter->finished.get_future();
  driver->begin();
  ex.execute(Step{ex, counter});
  driver->drive();
  EXPECT_EQ(counter->here, BodyDriver::kDriveLimit);
  ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(counter->steps, kSteps);
}

}  // namespace
}  // namespace ambrel_core::engine_runtime
