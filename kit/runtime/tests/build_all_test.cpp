// Instantiates every template of the kit once, so a header that does not compile fails here.
#include <string>

#include "coroutine_harness/runtime_test.hpp"

namespace runtime {
namespace {

TEST(RuntimeHeadersTest, EveryTemplateInstantiates) {
  // Declared first so that it is destroyed last, after the actor, the task handle and the set that
  // use its executor.
  boost::asio::io_context io;
  auto [tx, rx] = channel<std::string>(2);
  auto [otx, orx] = oneshot<int>();
  auto [btx, brx] = broadcast<int>(2);
  auto [wtx, wrx] = watch<int>(0);
  auto mapped = wrx.map([](const int& v) { return v * 2; });
  auto joined = join(wrx, mapped);
  auto [sp, st] = make_stream<int>();
  JoinSet<int> set;
  Actor actor(io.get_executor());
  // State comes in as parameters, not captures: parameters are stored in the coroutine frame,
  // while the lambda object is gone at the end of this statement. The pointers refer to locals
  // that are still alive when the loop runs.
  auto t = spawn(
      io.get_executor(),
      [](Sender<std::string> s, Receiver<std::string>* r, OneshotReceiver<int>* o, BroadcastReceiver<int>* b,
         WatchReceiver<std::tuple<int, int>>* j, AsyncStream<int>* a, Actor* ac) -> Awaitable<void> {
        co_await s.send("x");
        auto p = co_await s.reserve();
        p.send("y");
        std::vector<std::string> many;
        co_await r->recv_many(many, 4);
        (void)co_await r->recv();
        (void)co_await o->recv();
        (void)co_await b->recv();
        (void)co_await j->changed();
        (void)co_await a->next();
        (void)co_await select_biased(sleep(std::chrono::seconds(1)), r->recv());
        (void)co_await select_random(sleep(std::chrono::seconds(1)), r->recv());
        (void)co_await timeout(std::chrono::seconds(1), r->recv());
        (void)co_await until(current_clock().now(), r->recv());
        (void)co_await within(std::chrono::seconds(1), r->recv());
        (void)co_await ac->call([]() -> Awaitable<int> { co_return 1; }());
        (void)co_await with_continuation<int>([](Continuation<int> c) { c.resume(3); });
        Semaphore sem(1);
        auto g = co_await sem.acquire();
        AsyncMutex m;
        auto mg = co_await m.lock();
        Notify n;
        co_await n.wait_until([] { return true; });
        TaskGroup group(co_await asio::this_coro::executor);
        group.spawn([]() -> Awaitable<void> { co_return; }());
        co_await group.wait();
      }(tx, &rx, &orx, &brx, &joined, &st, &actor));
  // Cancels before the io_context has run, so the body does not start. It could not finish anyway:
  // recv_many takes both values, and the next recv would wait forever, because s lives in the same
  // frame and keeps the channel open.
  t.abort();
  run_until_idle(io);
  set.spawn(io.get_executor(), []() -> Awaitable<int> { co_return 1; }());
  run_until_idle(io);
  // The task has finished but has not been joined, so the set still counts it.
  EXPECT_EQ(set.size(), 1u);
}

}  // namespace
}  // namespace runtime
