/*
 * Exercises the container through its public calls: which value a lookup finds in nested scopes,
 * how often factories run, registration at run time, failed lookups and use from several threads.
 * The clients answer differently for live, test and override, so an answer shows where it came
 * from. Registrations and live values outlast a single test, so the tests that count greeter
 * values compare against a count taken earlier instead of expecting absolute numbers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dependencies/dependencies.hpp"
#include "diagnostics/issue.hpp"

namespace {

// A client with a counter of how often each value was made.
std::atomic<int> g_greeter_live_made{0};
std::atomic<int> g_greeter_test_made{0};

// The live value greets by name and the test value ignores it, so "Hello, Ada" or "test" tells
// which one was in force.
struct GreeterClient {
  static constexpr std::string_view dependency_key = "testGreeter";
  static GreeterClient live_value() {
    ++g_greeter_live_made;
    return {.greet = [](const std::string& who) { return "Hello, " + who; }};
  }
  static GreeterClient test_value() {
    ++g_greeter_test_made;
    return {.greet = [](const std::string&) { return std::string("test"); }};
  }
  std::function<std::string(const std::string&)> greet;
};

// Looks the client up on each call instead of keeping it, so the answer follows the scopes in
// force at that moment.
std::string greet(const std::string& who) {
  return dependencies::get<GreeterClient>()->greet(who);
}

TEST(DependenciesContainer, LiveOutsideScopesTestInsideAndOverridesNest) {
  EXPECT_EQ(dependencies::current_context(), dependencies::Context::Live);
  EXPECT_EQ(greet("Ada"), "Hello, Ada");
  {
    dependencies::TestScope test;
    EXPECT_EQ(dependencies::current_context(), dependencies::Context::Test);
    EXPECT_EQ(greet("Ada"), "test");
    // The line above has already made and kept the test value; the override still wins, because
    // overrides are searched first.
    test.set(GreeterClient{.greet = [](const std::string& who) { return "outer " + who; }});
    EXPECT_EQ(greet("Ada"), "outer Ada");
    {
      dependencies::Scope inner;  // keeps the test context, overrides again
      // The inner scope has no override yet, so the search goes on to the enclosing layer.
      EXPECT_EQ(greet("Ada"), "outer Ada");
      inner.set(GreeterClient{.greet = [](const std::string& who) { return "inner " + who; }});
      EXPECT_EQ(greet("Ada"), "inner Ada");
      {
        dependencies::TestScope fresh;  // a new test scope still sees the enclosing override
        EXPECT_EQ(greet("Ada"), "inner Ada");
      }
    }
    EXPECT_EQ(greet("Ada"), "outer Ada");
  }
  EXPECT_EQ(greet("Ada"), "Hello, Ada");
  EXPECT_EQ(dependencies::current_context(), dependencies::Context::Live);
}

// The signs tell the values apart: positive from live, negative from test.
struct Pair {
  static constexpr std::string_view dependency_key = "testPair";
  static Pair live_value() {
    return {.first = [] { return 1; }, .second = [] { return 2; }};
  }
  static Pair test_value() {
    return {.first = [] { return -1; }, .second = [] { return -2; }};
  }
  std::function<int()> first;
  std::function<int()> second;
};

TEST(DependenciesContainer, ModifyChangesOneOperationOfTheValueInForce) {
  dependencies::TestScope scope;
  // The change starts from the value in force, here the test value. `first` therefore stays -1,
  // where a copy of the live value would give 1.
  scope.modify<Pair>([](Pair& p) { p.second = [] { return 20; }; });
  auto p = dependencies::get<Pair>();
  EXPECT_EQ(p->first(), -1);
  EXPECT_EQ(p->second(), 20);
}

TEST(DependenciesContainer, ValuesAreMadeOnceLiveForTheProcessTestPerScope) {
  const int live_before = g_greeter_live_made;
  for (int i = 0; i < 3; ++i) greet("x");
  // 1 if this is the first live use in the process, 0 if an earlier test has already made the
  // value.
  EXPECT_LE(g_greeter_live_made - live_before, 1);
  greet("x");
  const int live_after = g_greeter_live_made;
  for (int i = 0; i < 3; ++i) greet("x");
  EXPECT_EQ(g_greeter_live_made, live_after);

  const int test_before = g_greeter_test_made;
  {
    dependencies::TestScope scope;
    for (int i = 0; i < 3; ++i) greet("x");
    // Three lookups, one factory call: the first fills the scope's cache and the other two read
    // it.
    EXPECT_EQ(g_greeter_test_made - test_before, 1);
  }
  {
    dependencies::TestScope scope;  // a new scope starts from a new test value
    greet("x");
    // The first scope's value went away with its layer, so this one adds a second call to the
    // count.
    EXPECT_EQ(g_greeter_test_made - test_before, 2);
  }
}

TEST(DependenciesContainer, LookupByKeyAndRunTimeRegistration) {
  struct Plain {  // no static members: registered at run time
    std::function<int()> value;
  };
  // The first factory makes the live value, answering 7, and the second the test value, answering
  // 0.
  dependencies::register_client<Plain>(
      "testPlain", [] { return Plain{[] { return 7; }}; }, [] { return Plain{[] { return 0; }}; });
  EXPECT_EQ(dependencies::get<Plain>()->value(), 7);
  {
    dependencies::TestScope scope;
    EXPECT_EQ(dependencies::get<Plain>()->value(), 0);
  }

  greet("x");  // registers the greeter on first use
  auto info = dependencies::describe("testGreeter");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->key, "testGreeter");
  // Only a part is matched, because the demangled name also holds the enclosing namespace.
  EXPECT_NE(info->type_name.find("GreeterClient"), std::string::npos) << info->type_name;
  EXPECT_FALSE(info->overridden);
  {
    dependencies::Scope scope;
    // An empty client is enough: `describe` looks for an override of the type and calls none of
    // its operations.
    scope.set(GreeterClient{});
    EXPECT_TRUE(dependencies::describe("testGreeter")->overridden);
  }
  EXPECT_FALSE(dependencies::describe("testGreeter")->overridden);
  EXPECT_FALSE(dependencies::describe("noSuchClient").has_value());

  const auto keys = dependencies::registered_keys();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "testPlain"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "testGreeter"), keys.end());
}

TEST(DependenciesContainer, AnUnregisteredTypeIsAProgrammerError) {
  struct Unknown {
    int x = 0;
  };
  // The type has no key of its own and was never registered, so there is nothing to make a value
  // from.
  EXPECT_THROW((void)dependencies::get<Unknown>(), std::logic_error);
  // An override alone is enough to read it inside the scope.
  dependencies::Scope scope;
  scope.set(Unknown{5});
  EXPECT_EQ(dependencies::get<Unknown>()->x, 5);
}

struct SelfReading {
  static constexpr std::string_view dependency_key = "testSelfReading";
  // Asks for the very value being made. The nested lookup finds the entry on this thread's list
  // and throws before it would wait for a mutex the thread already holds.
  static SelfReading live_value() { return *dependencies::get<SelfReading>(); }
  static SelfReading test_value() { return {}; }
  int x = 0;
};

TEST(DependenciesContainer, AValueThatReadsItselfFailsInsteadOfHanging) {
  // The exception passes through the outer lookup, which clears its list and keeps no value, so
  // the second attempt fails in the same way.
  EXPECT_THROW((void)dependencies::get<SelfReading>(), std::logic_error);
  // The failure leaves the container usable.
  EXPECT_THROW((void)dependencies::get<SelfReading>(), std::logic_error);
  // The test factory does not read the client, so it succeeds although the live one failed.
  dependencies::TestScope scope;
  EXPECT_EQ(dependencies::get<SelfReading>()->x, 0);
}

TEST(DependenciesContainer, OtherThreadsSeeTheScopeAndLiveValuesAreMadeOnce) {
  std::atomic<int> made{0};
  struct Counted {
    std::function<int()> id;
  };
  dependencies::register_client<Counted>(
      "testCounted",
      [&made] {
        ++made;
        return Counted{[] { return 1; }};
      },
      [] { return Counted{[] { return 2; }}; });

  constexpr int kThreads = 8;
  std::atomic<int> live_seen{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) live_seen += dependencies::get<Counted>()->id() == 1 ? 1 : 0;
      });
    for (auto& th : threads) th.join();
  }
  // Several threads may find no live value at first. The entry's mutex lets one of them run the
  // factory, and the others find its result when they look again.
  EXPECT_EQ(made, 1);
  // Eight threads with 50 lookups each must give 400 live answers.
  EXPECT_EQ(live_seen, kThreads * 50);

  dependencies::TestScope scope;
  // Layers belong to the process, not to a thread, so the threads started below see this override
  // without setting it themselves.
  scope.set(Counted{[] { return 3; }});
  std::atomic<int> override_seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) override_seen += dependencies::get<Counted>()->id() == 3 ? 1 : 0;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(override_seen, kThreads * 50);
}

}  // namespace
