// The observer list of the shared records: who is called for a change, and ending an observer
// from inside a notification or after the list is gone.
#include "ambrel_hosting/observer_list.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ambrel_hosting {
namespace {

TEST(ObserverListTest, EachLiveObserverHearsEveryChangeInOrderOfAdding) {
  ObserverList<std::string> list;
  std::vector<std::string> heard;
  const auto stop_a = list.add([&](const std::string& v) { heard.push_back("a:" + v); });
  const auto stop_b = list.add([&](const std::string& v) { heard.push_back("b:" + v); });
  list.notify("one");
  stop_a();
  stop_a();  // a second end does nothing more
  list.notify("two");
  EXPECT_EQ(heard, (std::vector<std::string>{"a:one", "b:one", "b:two"}));
}

// A share window that closes on a change ends its own observer while it is being called; the list
// holds no lock then, so this neither deadlocks nor loses the other observers' call.
TEST(ObserverListTest, AnObserverMayEndItselfAndAddAnotherDuringANotification) {
  ObserverList<> list;
  int first = 0;
  int second = 0;
  int added = 0;
  std::function<void()> stop_first;
  std::vector<std::function<void()>> stops;
  stop_first = list.add([&] {
    ++first;
    stop_first();
    stops.push_back(list.add([&] { ++added; }));
  });
  const auto stop_second = list.add([&] { ++second; });
  list.notify();
  list.notify();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(added, 1);  // added during the first notification, so called from the second on
}

TEST(ObserverListTest, EndingAnObserverAfterTheListIsGoneIsHarmless) {
  std::function<void()> stop;
  {
    ObserverList<int> list;
    stop = list.add([](const int&) {});
  }
  stop();
}

}  // namespace
}  // namespace ambrel_hosting
