// Freed heap given back a delay after it is asked for, once for the asks that come meanwhile.
#include "servers/heap_trim.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "coroutine_harness/runtime_test.hpp"

namespace servers {
namespace {

using namespace std::chrono_literals;

class HeapTrimTest : public coroutine_harness::RuntimeTest {};

TEST_F(HeapTrimTest, AsksThatComeWhileATrimWaitsShareIt) {
  HeapTrim trim(io_, 1s);
  trim.soon();
  run();
  advance(500ms);
  trim.soon();
  advance(499ms);
  EXPECT_EQ(trim.trims(), 0u);
  advance(1ms);
  EXPECT_EQ(trim.trims(), 1u) << "one trim for both asks, a delay after the first";
  advance(10s);
  EXPECT_EQ(trim.trims(), 1u);
  trim.soon();
  advance(1s);
  EXPECT_EQ(trim.trims(), 2u);
}

}  // namespace
}  // namespace servers
