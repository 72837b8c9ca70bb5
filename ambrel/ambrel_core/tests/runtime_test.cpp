// The engine runtime: tasks run on its thread, and a task that fails is
// reported as an issue and ends alone.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "diagnostics/issue.hpp"
#include "runtime.hpp"

namespace ambrel_core::engine_runtime {
namespace {

using namespace std::chrono_literals;

runtime::Awaitable<void> fail() {
  throw std::runtime_error("boom");
  co_return;
}

runtime::Awaitable<void> note_thread(std::promise<std::thread::id>* done) {
  done->set_value(std::this_thread::get_id());
  co_return;
}

TEST(EngineRuntimeTest, AFailingTaskIsReportedAndEndsAlone) {
  diagnostics::IssueCapture issues;
  spawn(fail());
  // Tasks run in order on the one thread: once the next one ran, the failure was handled.
  std::promise<std::thread::id> ran;
  auto on = ran.get_future();
  spawn(note_thread(&ran));
  ASSERT_EQ(on.wait_for(5s), std::future_status::ready);
  EXPECT_NE(on.get(), std::this_thread::get_id());
  ASSERT_EQ(issues.count(), 1u);
  EXPECT_EQ(issues.messages().front(), "an engine task failed: boom");
}

}  // namespace
}  // namespace ambrel_core::engine_runtime
