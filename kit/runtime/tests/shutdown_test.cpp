// Coroutines still parked when their io_context goes away are freed, not leaked (the leak
// checker of the sanitizer build fails this test otherwise).
#include "coroutine_harness/runtime_test.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownTest, ParkedCoroutinesAreFreedWhenTheContextGoes) {
  ManualClock clock;
  ScopedClock scoped(clock);
  auto [tx, rx] = channel<int>(1);
  auto [otx, orx] = oneshot<int>();
  CancellationToken token;
  {
    boost::asio::io_context io;
    auto ex = io.get_executor();
    spawn(ex, [](Receiver<int> r) -> Awaitable<void> { co_await r.recv(); }(std::move(rx))).detach();
    spawn(ex, [](OneshotReceiver<int> r) -> Awaitable<void> { co_await r.recv(); }(std::move(orx))).detach();
    spawn(ex, [](CancellationToken t) -> Awaitable<void> { co_await t.cancelled(); }(token)).detach();
    spawn(ex, []() -> Awaitable<void> { co_await sleep(1h); }()).detach();
    spawn(ex, []() -> Awaitable<void> { co_await select_biased(sleep(1h), sleep(2h)); }()).detach();
    Actor actor(ex);
    spawn(ex,
          [](Actor* a) -> Awaitable<void> {
            co_await a->call([]() -> Awaitable<void> { co_await sleep(3h); }());
          }(&actor))
        .detach();
    run_until_idle(io);
    EXPECT_GT(clock.pending_timers(), 0u);
  }
  // The receiver's frame was freed, so the channel is closed for senders.
  EXPECT_EQ(tx.try_send(1), TrySend::Closed);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

}  // namespace
}  // namespace runtime
