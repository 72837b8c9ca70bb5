// The endpoint's task runtime and its keyed signature.

#include "pellok/task_runtime.hpp"

#include <gtest/gtest.h>

#include "coroutine_harness/coroutine_harness.hpp"
#include "crypto/blake3.hpp"
#include "diagnostics/issue.hpp"
#include "runtime/time.hpp"
#include "transport_signing_key.hpp"

namespace pellok {
namespace {

using namespace std::chrono_literals;

class RuntimeTaskTest : public coroutine_harness::RuntimeTest {
 protected:
  // Built anew for each test, so task numbers start at 0 and a runtime closed by one test does not
  // affect the next.
  std::shared_ptr<Runtime> rt = Runtime::create(SecretKey::generate().public_key(), ex());
};

// Sets its flag when destroyed: shows whether a body was dropped, and when.
struct DropFlag {
  // Null once the flag has been moved from, so that only the last holder reports the drop.
  bool* dropped;
  explicit DropFlag(bool* d) : dropped(d) {}
  // Passing the flag into the coroutine moves it. Without the exchange, the moved-from copy would
  // set the bool while the body was still alive.
  DropFlag(DropFlag&& o) noexcept : dropped(std::exchange(o.dropped, nullptr)) {}
  ~DropFlag() {
    if (dropped) *dropped = true;
  }
};

// The flag is a parameter and so lives in the coroutine's frame: dropped turns true when the frame
// goes, whether or not the body ever ran.
runtime::Awaitable<void> body(DropFlag flag, bool* ran) {
  *ran = true;
  // Longer than the tests here advance the clock, so only cancellation ends this body.
  co_await runtime::sleep(1h);
  (void)flag;
}

TEST_F(RuntimeTaskTest, TasksAreNumberedCountedAndEndAtShutdown) {
  bool ran1 = false, ran2 = false, dropped1 = false, dropped2 = false;
  EXPECT_EQ(rt->spawn(body(DropFlag(&dropped1), &ran1)), 0u);
  EXPECT_EQ(rt->spawn(body(DropFlag(&dropped2), &ran2)), 1u);
  run();
  EXPECT_TRUE(ran1 && ran2);
  EXPECT_EQ(rt->live_tasks(), 2u);
  bool down = false;
  auto closer = runtime::spawn<void>(ex(), [](std::shared_ptr<Runtime> r, bool* d) -> runtime::Awaitable<void> {
    co_await r->shutdown();
    *d = true;
  }(rt, &down));
  run();
  EXPECT_TRUE(down);
  EXPECT_TRUE(dropped1 && dropped2);
  EXPECT_EQ(rt->live_tasks(), 0u);
  // The two one-hour sleeps must give up their timers as well, not just their tasks.
  EXPECT_EQ(clock_.pending_timers(), 0u);

  // Closed: a new body is dropped inside spawn and never runs.
  bool ran3 = false, dropped3 = false;
  EXPECT_EQ(rt->spawn(body(DropFlag(&dropped3), &ran3)), std::nullopt);
  EXPECT_TRUE(dropped3);
  run();
  EXPECT_FALSE(ran3);
  EXPECT_NE(rt->debug().find("tasks: TaskTracker { closed: true, live: 0 }"), std::string::npos);
  // The refused third spawn took no number: the counter still stands at 2, from tasks 0 and 1.
  EXPECT_NE(rt->debug().find("task_counter: 2"), std::string::npos);
}

TEST_F(RuntimeTaskTest, ATaskStartedAfterCancellationNeverRunsItsBody) {
  bool ran = false, dropped = false;
  auto number = rt->spawn(body(DropFlag(&dropped), &ran));
  rt->token().cancel();  // before the task had its first turn
  run();
  // The number was given at spawn, before the cancellation, so the caller has one although the
  // body never ran.
  EXPECT_EQ(number, 0u);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(dropped);
  EXPECT_EQ(rt->live_tasks(), 0u);
}

TEST_F(RuntimeTaskTest, AFailingTaskIsReportedNotSwallowed) {
  diagnostics::IssueCapture issues;
  rt->spawner()([]() -> runtime::Awaitable<void> {
    // Puts the throw after the first run(), so that it comes out of a resumed task when the clock
    // moves.
    co_await runtime::sleep(1s);
    throw std::runtime_error("boom");
  }());
  run();
  advance(1s);
  ASSERT_EQ(issues.count(), 1u);
  EXPECT_NE(issues.messages()[0].find("boom"), std::string::npos);
  EXPECT_EQ(rt->live_tasks(), 0u);
}

TEST(TransportSigningKey, SignsWithTheKeyedHashAndVerifiesOnlyExactly32Bytes) {
  std::array<std::uint8_t, 32> k{};
  k.fill(9);
  TransportSigningKey key(k);
  const std::array<std::uint8_t, 3> data{1, 2, 3};
  std::array<std::uint8_t, 32> sig{};
  key.sign(data, sig);
  EXPECT_EQ(sig, crypto::blake3_keyed(k, data));
  EXPECT_TRUE(key.verify(data, sig));
  // The first 32 bytes still match and the added one is zero, so only the length can make this
  // fail.
  std::vector<std::uint8_t> longer(sig.begin(), sig.end());
  longer.push_back(0);
  EXPECT_FALSE(key.verify(data, longer));                                // 33 bytes
  EXPECT_FALSE(key.verify(data, std::span(sig).first(31)));              // 31 bytes
  auto other = sig;
  other[0] ^= 1;
  EXPECT_FALSE(key.verify(data, other));
  EXPECT_EQ(key.signature_length(), 32u);
  EXPECT_FALSE(TransportSigningKey::generate()->verify(data, sig));  // another key
}

}  // namespace
}  // namespace pellok
