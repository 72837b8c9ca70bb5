// The observer list: who is called for a change, and ending an observer from inside a
// notification, from other threads, or after the list is gone.
#include "dependencies/observer_list.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace dependencies {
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

// Threads that each add an observer, notify and end it while the others do the same: every
// notification reaches at least the notifying thread's own observer, and once all have ended
// nobody is called.
TEST(ObserverListTest, ThreadsAddNotifyAndEndConcurrently) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  ObserverList<int> list;
  std::vector<std::atomic<int>> heard(kThreads);
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const auto stop = list.add([&heard, &calls, t](const int& from) {
          calls.fetch_add(1);
          if (from == t) heard[t].fetch_add(1);
        });
        list.notify(t);
        stop();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(heard[t].load(), kRounds) << "thread " << t;
  const int before = calls.load();
  list.notify(-1);
  EXPECT_EQ(calls.load(), before);
}

}  // namespace
}  // namespace dependencies
