/*
 * Includes runtime/runtime.hpp ahead of everything else, so that header must compile by itself,
 * then checks one error message and which exception pointers count as cancellation.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RuntimeErrorsTest, CodesCarryFixedMessagesAndCancellationIsRecognised) {
  EXPECT_EQ(runtime::make_error_code(runtime::RuntimeErrc::Closed).message(), "The channel is closed.");
  EXPECT_TRUE(
      runtime::is_cancellation(std::make_exception_ptr(runtime::SystemError(runtime::cancelled_code()))));
  EXPECT_FALSE(runtime::is_cancellation(std::make_exception_ptr(std::runtime_error("x"))));
  EXPECT_FALSE(runtime::is_cancellation(nullptr));
}

}  // namespace
