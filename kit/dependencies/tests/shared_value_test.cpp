/*
 * Checks that a shared value is found by identifier, loaded only when read, changed through its
 * subscription and released with it. The keys' load and subscribe functions are lambdas that
 * record their calls in local variables.
 */
#include <gtest/gtest.h>

#include "dependencies/shared_value.hpp"

namespace dependencies {
namespace {

TEST(SharedValueTest, OneValuePerIdentifierLoadedOnFirstUse) {
  int loads = 0;
  std::function<void(int)> deliver;
  SharedKey<int> key{"sharedValueTest.counter", [&] { return ++loads; },
                     [&](std::function<void(int)> d) {
                       deliver = std::move(d);
                       return std::function<void()>([&] { deliver = nullptr; });
                     }};
  auto a = shared(key, -1);
  // The identifier already has a value, so the missing load function and the default 99 play no
  // part.
  auto b = shared(SharedKey<int>{"sharedValueTest.counter", {}, {}}, 99);
  EXPECT_EQ(a, b);
  EXPECT_EQ(loads, 0);
  // The first read runs the load function, where `++loads` gives 1; the second finds the value
  // loaded.
  EXPECT_EQ(a->get(), 1);
  EXPECT_EQ(b->get(), 1);
  EXPECT_EQ(loads, 1);

  std::vector<int> seen;
  auto stop = a->observe([&](const int& v) { seen.push_back(v); });
  ASSERT_TRUE(deliver);
  deliver(5);
  EXPECT_EQ(a->get(), 5);
  // Ends this observer but not the subscription: `deliver` must still be callable, and 6 must not
  // reach `seen`.
  stop();
  deliver(6);
  EXPECT_EQ(seen, std::vector<int>{5});
  // The identifier already holds an int, so asking for a string under it throws.
  EXPECT_THROW(shared(SharedKey<std::string>{"sharedValueTest.counter", {}, {}}, std::string()), std::logic_error);
}

TEST(SharedValueTest, DestroyingItEndsTheSubscription) {
  bool subscribed = false;
  {
    SharedValue<int> v(SharedKey<int>{"local", [] { return 1; },
                                      [&](std::function<void(int)>) {
                                        subscribed = true;
                                        return std::function<void()>([&] { subscribed = false; });
                                      }},
                       0);
    EXPECT_EQ(v.get(), 1);
    EXPECT_TRUE(subscribed);
  }
  EXPECT_FALSE(subscribed);
}

}  // namespace
}  // namespace dependencies
