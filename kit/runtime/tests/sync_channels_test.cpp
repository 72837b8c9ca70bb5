// One-shot, broadcast, watch and streams.
#include <string>
#include <tuple>
#include <vector>

#include "coroutine_harness/runtime_test.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using coroutine_harness::RuntimeTest;

class OneshotTest : public RuntimeTest {};

TEST_F(OneshotTest, ValueArrivesAndSenderSeesItTaken) {
  auto [tx, rx] = oneshot<std::string>();
  std::string got;
  // Data reaches the coroutine through parameters, which are copied into its frame. Captures would
  // live in the temporary lambda, which dies at the end of this statement while the body still has
  // to run.
  auto t = spawn(ex(), [](OneshotReceiver<std::string>* r, std::string* g) -> Awaitable<void> {
    *g = co_await r->recv();
  }(&rx, &got));
  // Running before the send parks the receiver in recv(), so the value has to wake a waiting
  // coroutine.
  run();
  EXPECT_TRUE(tx.send("hello"));
  run();
  EXPECT_EQ(got, "hello");
}

TEST_F(OneshotTest, ReceiverNoticesADroppedSender) {
  auto [tx, rx] = oneshot<int>();
  std::optional<boost::system::error_code> code;
  auto t = spawn(ex(),
                 [](OneshotReceiver<int>* r, std::optional<boost::system::error_code>* c) -> Awaitable<void> {
                   try {
                     co_await r->recv();
                   } catch (const SystemError& e) {
                     *c = e.code();
                   }
                 }(&rx, &code));
  run();
  // Nothing has ended the receive yet. The block that follows moves the sender into a local that
  // dies at the closing brace; tx itself cannot be destroyed early because it is a structured
  // binding.
  EXPECT_FALSE(code.has_value());
  { auto dropped = std::move(tx); }
  run();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, make_error_code(RuntimeErrc::SenderDropped));
}

TEST_F(OneshotTest, SenderNoticesADroppedReceiver) {
  auto [tx, rx] = oneshot<int>();
  bool noticed = false;
  auto t = spawn(ex(), [](OneshotSender<int>* s, bool* n) -> Awaitable<void> {
    // closed() is the sender's side of the same signal: it stays suspended while the receiver
    // lives and resumes once it is gone.
    co_await s->closed();
    *n = true;
  }(&tx, &noticed));
  run();
  EXPECT_FALSE(noticed);
  EXPECT_FALSE(tx.is_closed());
  { auto dropped = std::move(rx); }
  run();
  EXPECT_TRUE(noticed);
  EXPECT_TRUE(tx.is_closed());
  // With no receiver left, send() reports the loss through its result and does not throw.
  EXPECT_FALSE(tx.send(1));
}

class BroadcastTest : public RuntimeTest {};

TEST_F(BroadcastTest, EveryReceiverSeesEveryValue) {
  auto [tx, rx1] = broadcast<int>(4);
  auto rx2 = tx.subscribe();
  // The result is the number of receivers reached, here rx1 and rx2.
  EXPECT_EQ(tx.send(1), 2u);
  EXPECT_EQ(tx.send(2), 2u);
  // Each receiver keeps its own read position: draining rx1 first must still leave 1 and 2 for
  // rx2.
  for (auto* rx : {&rx1, &rx2}) {
    auto a = rx->try_recv();
    auto b = rx->try_recv();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->value, 1);
    EXPECT_EQ(b->value, 2);
    EXPECT_FALSE(rx->try_recv().has_value());
  }
}

TEST_F(BroadcastTest, SlowReceiverLearnsHowManyItMissed) {
  auto [tx, slow] = broadcast<int>(3);
  // Ten sends into room for three never block the sender; the oldest values are overwritten. The
  // values 0 to 6 are lost and 7, 8 and 9 stay, so missed is 10 - 3 = 7.
  for (int i = 0; i < 10; ++i) tx.send(i);
  auto r = slow.try_recv();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->lagged());
  EXPECT_EQ(r->missed, 7u);
  // The lag report uses up none of the kept values, so the reads after it start at 7, the oldest
  // one still held.
  std::vector<int> rest;
  while (auto v = slow.try_recv()) rest.push_back(*v->value);
  EXPECT_EQ(rest, (std::vector<int>{7, 8, 9}));
}

TEST_F(BroadcastTest, ReceiverEndsAfterSendersDropAndValuesAreSeen) {
  auto [tx, rx] = broadcast<int>(2);
  std::vector<int> seen;
  bool closed = false;
  auto t = spawn(ex(), [](BroadcastReceiver<int>* r, std::vector<int>* s, bool* c) -> Awaitable<void> {
    for (;;) {
      auto x = co_await r->recv();
      // A result can be closed, a value or a lag notice. Closed ends the loop, and the check on
      // the next line keeps a lag notice from being dereferenced as a value.
      if (x.closed()) break;
      if (x.has_value()) s->push_back(*x.value);
    }
    *c = true;
  }(&rx, &seen, &closed));
  run();
  tx.send(5);
  run();
  // No run() separates this send from the drop, so 6 is still unread when the channel closes. The
  // receiver must get 6 first and only then see closed.
  tx.send(6);
  { auto dropped = std::move(tx); }
  run();
  EXPECT_EQ(seen, (std::vector<int>{5, 6}));
  EXPECT_TRUE(closed);
}

class WatchTest : public RuntimeTest {};

TEST_F(WatchTest, EqualValueIsNoChangeAndVersionCountsChanges) {
  auto [tx, rx] = watch<int>(1);
  EXPECT_EQ(tx.version(), 0u);
  // Sending 1 over the initial 1 returns false and leaves the version at 0. Sending 2 returns true
  // and moves it to 1, so the version counts changes, not sends.
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send(2));
  EXPECT_EQ(tx.version(), 1u);
  EXPECT_TRUE(rx.has_changed());
  // Reading this way also marks the value as seen, which is why has_changed() turns false without
  // another send.
  EXPECT_EQ(rx.get_and_update(), 2);
  EXPECT_FALSE(rx.has_changed());
}

TEST_F(WatchTest, CustomEqualityDecidesWhatWakes) {
  // Case-insensitive: a change of case is no change.
  auto same_ignoring_case = [](const std::string& a, const std::string& b) {
    // The size check must come first: the loop indexes b with positions taken from a.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // The casts matter because std::tolower is undefined for negative values other than EOF, and
      // plain char may be signed.
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    }
    return true;
  };
  auto [tx, rx] = watch<std::string>("host", same_ignoring_case);
  int wakes = 0;
  // The receiver is passed by value, so the coroutine waits on its own copy. changed() gives true
  // for a change and false once the sender is gone, which ends the loop.
  auto t = spawn(ex(), [](WatchReceiver<std::string> r, int* w) -> Awaitable<void> {
    while (co_await r.changed()) ++*w;
  }(rx, &wakes));
  run();
  tx.send("HOST");
  run();
  EXPECT_EQ(wakes, 0);
  tx.send("other");
  run();
  EXPECT_EQ(wakes, 1);
}

TEST_F(WatchTest, MapWakesOnlyWhenTheMappedValueChanges) {
  auto [tx, rx] = watch<int>(1);
  // The mapped values run 1 for the initial 1, 1 again for 3, then 0 for 4. Only the last step
  // differs, so only it wakes the waiter.
  auto parity = rx.map([](const int& v) { return v % 2; });
  int wakes = 0;
  auto t = spawn(ex(), [](WatchReceiver<int> r, int* w) -> Awaitable<void> {
    while (co_await r.changed()) ++*w;
  }(parity, &wakes));
  run();
  tx.send(3);  // still odd
  run();
  EXPECT_EQ(wakes, 0);
  tx.send(4);
  run();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(parity.get(), 0);
}

TEST_F(WatchTest, JoinWakesOncePerChange) {
  auto [a_tx, a] = watch<int>(0);
  auto [b_tx, b] = watch<std::string>("x");
  auto both = join(a, b);
  std::vector<std::tuple<int, std::string>> seen;
  // The loop reads the current pair after each wake, not a queue of past pairs, so changes that
  // pile up before it runs collapse into the latest state.
  auto t =
      spawn(ex(), [](WatchReceiver<std::tuple<int, std::string>> r, decltype(seen)* s) -> Awaitable<void> {
        while (co_await r.changed()) s->push_back(r.get());
      }(both, &seen));
  run();
  a_tx.send(1);
  run();
  b_tx.send("y");
  run();
  // Two changes before the waiter runs: one wake, seeing both.
  a_tx.send(2);
  b_tx.send("z");
  run();
  a_tx.send(2);  // equal: no change
  run();
  // The wakes come from 1, from "y", and from 2 with "z" together; the repeated 2 adds none.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_tuple(1, std::string("x")));
  EXPECT_EQ(seen[1], std::make_tuple(1, std::string("y")));
  EXPECT_EQ(seen[2], std::make_tuple(2, std::string("z")));
}

TEST_F(WatchTest, ReceiverEndsWhenTheSenderDrops) {
  auto [tx, rx] = watch<int>(0);
  std::optional<bool> last;
  auto t = spawn(ex(), [](WatchReceiver<int> r, std::optional<bool>* l) -> Awaitable<void> {
    *l = co_await r.changed();
  }(rx, &last));
  run();
  { auto dropped = std::move(tx); }
  run();
  // An empty optional does not equal false, so this checks both that changed() returned and that
  // it returned false.
  EXPECT_EQ(last, false);
}

TEST_F(WatchTest, WaitForReturnsTheFirstMatchingValue) {
  auto [tx, rx] = watch<int>(0);
  std::optional<int> got;
  // The values 0 and 2 fail the predicate and keep the coroutine suspended; 5 is the first that
  // passes and is the one returned.
  auto t = spawn(ex(), [](WatchReceiver<int> r, std::optional<int>* g) -> Awaitable<void> {
    *g = co_await r.wait_for([](const int& v) { return v >= 3; });
  }(rx, &got));
  run();
  tx.send(2);
  run();
  EXPECT_FALSE(got.has_value());
  tx.send(5);
  run();
  EXPECT_EQ(got, 5);
}

class StreamTest : public RuntimeTest {};

TEST_F(StreamTest, UnboundedStreamDeliversEverythingThenEnds) {
  auto [producer, stream] = make_stream<int>();
  std::optional<StreamTermination> why;
  producer.on_termination([&](StreamTermination t) { why = t; });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(producer.yield(i), YieldResult::Enqueued);
  producer.finish();
  // The handler has already run here although nothing drove the executor: finish() calls it
  // directly.
  EXPECT_EQ(why, StreamTermination::Finished);
  // Finishing refuses new values but keeps the five queued ones, which the consumer below reads
  // before next() gives an empty optional.
  EXPECT_EQ(producer.yield(9), YieldResult::Terminated);
  std::vector<int> got;
  auto t = spawn(ex(), [](AsyncStream<int>* s, std::vector<int>* g) -> Awaitable<void> {
    while (auto v = co_await s->next()) g->push_back(*v);
  }(&stream, &got));
  run();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(StreamTest, NewestBufferingKeepsTheLatestValues) {
  auto [producer, stream] = make_stream<int>(StreamBuffering::newest_n(2));
  EXPECT_EQ(producer.yield(1), YieldResult::Enqueued);
  EXPECT_EQ(producer.yield(2), YieldResult::Enqueued);
  // Dropped does not mean that 3 was refused. The buffer holds two, so 3 goes in and the oldest
  // value, 1, is pushed out.
  EXPECT_EQ(producer.yield(3), YieldResult::Dropped);
  producer.finish();
  std::vector<int> got;
  auto t = spawn(ex(), [](AsyncStream<int>* s, std::vector<int>* g) -> Awaitable<void> {
    while (auto v = co_await s->next()) g->push_back(*v);
  }(&stream, &got));
  run();
  EXPECT_EQ(got, (std::vector<int>{2, 3}));
}

TEST_F(StreamTest, DroppingTheConsumerTerminatesAsCancelled) {
  auto [producer, stream] = make_stream<int>();
  std::optional<StreamTermination> why;
  producer.on_termination([&](StreamTermination t) { why = t; });
  { auto dropped = std::move(stream); }
  // Destroying the stream calls the handler at once, with no run() in between, and from then on
  // the producer can only be told Terminated.
  EXPECT_EQ(why, StreamTermination::Cancelled);
  EXPECT_EQ(producer.yield(1), YieldResult::Terminated);
  EXPECT_TRUE(producer.is_terminated());
}

TEST_F(StreamTest, FinishWithAnErrorThrowsAfterTheBufferedValues) {
  auto [producer, stream] = make_stream<int>();
  producer.yield(1);
  // The exception waits behind the buffered 1. next() hands out the value first and then rethrows
  // with the original type, so the catch for std::runtime_error matches.
  producer.finish_throwing(std::make_exception_ptr(std::runtime_error("source failed")));
  std::vector<int> got;
  std::string error;
  auto t = spawn(ex(), [](AsyncStream<int>* s, std::vector<int>* g, std::string* e) -> Awaitable<void> {
    try {
      while (auto v = co_await s->next()) g->push_back(*v);
    } catch (const std::runtime_error& ex) {
      *e = ex.what();
    }
  }(&stream, &got, &error));
  run();
  EXPECT_EQ(got, (std::vector<int>{1}));
  EXPECT_EQ(error, "source failed");
}

}  // namespace
}  // namespace runtime
