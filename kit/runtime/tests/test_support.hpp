#pragma once
// Shared fixture: an io_context driven from the test thread and a manual clock made current.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/runtime.hpp"

namespace runtime::testing {

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() : scoped_(clock_) {}
  ~RuntimeTest() override {
    // Let everything that is still runnable finish, so no coroutine outlives the test.
    run();
  }

  Executor ex() { return io_.get_executor(); }
  std::size_t run() { return run_until_idle(io_); }
  /// Moves the clock on and lets everything that fell due run.
  void advance(Duration d) {
    clock_.advance(d);
    run();
  }

  boost::asio::io_context io_;
  ManualClock clock_;
  ScopedClock scoped_;
};

}  // namespace runtime::testing
