/*
 * Checks the bounded channel: capacity, waiting sends, permits, closing and draining, and receives
 * that are cancelled. Capacities are kept small so that a full channel is easy to reach. Where a
 * wait is tested, run parks the coroutine, the test body then acts on the other end, and another
 * run shows the effect. Dropping an end is written as assigning a default-constructed Sender or
 * Receiver. The last test uses real threads.
 */
#include <algorithm>
#include <atomic>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "coroutine_harness/runtime_test.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using coroutine_harness::RuntimeTest;

class ChannelTest : public RuntimeTest {};

TEST_F(ChannelTest, TrySendTellsFullFromClosedAndKeepsTheValue) {
  struct Case {
    const char* name;
    bool fill;
    bool close_by_receiver;
    bool drop_receiver;
    TrySend expected;
  };
  // With one slot, the row that is both full and closed expects Closed: a closed channel is
  // reported as such even when it has no room either.
  const Case cases[] = {
      {"room", false, false, false, TrySend::Sent},
      {"full", true, false, false, TrySend::Full},
      {"closed by receiver", false, true, false, TrySend::Closed},
      {"full then closed", true, true, false, TrySend::Closed},
      {"receiver dropped", false, false, true, TrySend::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = channel<std::string>(1);
    if (c.fill) {
      ASSERT_EQ(tx.try_send(std::string("first")), TrySend::Sent);
    }
    if (c.close_by_receiver) rx.close();
    if (c.drop_receiver) rx = Receiver<std::string>();
    std::string value = "payload";
    EXPECT_EQ(tx.try_send(value), c.expected);
    // A sent value has been moved out, so only a refused one can be compared.
    if (c.expected != TrySend::Sent) {
      EXPECT_EQ(value, "payload");
    }
  }
}

TEST_F(ChannelTest, WaitingSendResumesWhenASlotFrees) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySend::Sent);
  bool sent = false;
  auto t = spawn(ex(), [](Sender<int> s, bool* done) -> Awaitable<void> {
    co_await s.send(2);
    *done = true;
  }(tx, &sent));
  run();
  EXPECT_FALSE(sent);
  std::optional<int> got;
  EXPECT_EQ(rx.try_recv(got), TryRecv::Received);
  EXPECT_EQ(got, 1);
  run();
  EXPECT_TRUE(sent);
  got.reset();
  EXPECT_EQ(rx.try_recv(got), TryRecv::Received);
  EXPECT_EQ(got, 2);
}

TEST_F(ChannelTest, WaitingSendFailsWhenTheReceiverCloses) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySend::Sent);
  std::optional<boost::system::error_code> failure;
  auto t = spawn(ex(), [](Sender<int> s, std::optional<boost::system::error_code>* f) -> Awaitable<void> {
    try {
      co_await s.send(2);
    } catch (const SystemError& e) {
      *f = e.code();
    }
  }(tx, &failure));
  run();
  // The buffer is still full, so only the close can end the waiting send.
  rx.close();
  run();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, make_error_code(RuntimeErrc::Closed));
}

TEST_F(ChannelTest, CloseKeepsBufferedValuesForDraining) {
  auto [tx, rx] = channel<int>(4);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tx.try_send(i), TrySend::Sent);
  rx.close();
  // Closing stops new values only: 9 is refused, while 0, 1 and 2 stay readable. recv gives an
  // empty optional once they are drained, which ends the loop below.
  EXPECT_EQ(tx.try_send(9), TrySend::Closed);
  std::vector<int> got;
  auto t = spawn(ex(), [](Receiver<int>* r, std::vector<int>* out) -> Awaitable<void> {
    while (auto v = co_await r->recv()) out->push_back(*v);
  }(&rx, &got));
  run();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(t.is_finished());
}

TEST_F(ChannelTest, DroppingTheLastSenderEndsTheReceiverAfterTheBuffer) {
  auto [tx, rx] = channel<int>(4);
  auto tx2 = tx;
  ASSERT_EQ(tx.try_send(1), TrySend::Sent);
  tx = Sender<int>();
  std::optional<int> got;
  EXPECT_EQ(rx.try_recv(got), TryRecv::Received);
  // tx2 still holds the channel open, so a drained buffer reads as Empty. It becomes Closed when
  // that last sender goes.
  EXPECT_EQ(rx.try_recv(got), TryRecv::Empty);
  tx2 = Sender<int>();
  EXPECT_EQ(rx.try_recv(got), TryRecv::Closed);
}

TEST_F(ChannelTest, PermitHoldsASlotAndUnusedPermitGivesItBack) {
  auto [tx, rx] = channel<int>(1);
  Permit<int> permit;
  ASSERT_EQ(tx.try_reserve(permit), TrySend::Sent);
  // The reserved slot counts as used though no value is in it, so with capacity 1 both a send and
  // a second reserve find the channel full.
  EXPECT_EQ(tx.try_send(5), TrySend::Full);
  Permit<int> second;
  EXPECT_EQ(tx.try_reserve(second), TrySend::Full);
  permit = Permit<int>();  // dropped unused
  EXPECT_EQ(tx.capacity(), 1u);
  ASSERT_EQ(tx.try_reserve(permit), TrySend::Sent);
  EXPECT_TRUE(permit.send(7));
  std::optional<int> got;
  EXPECT_EQ(rx.try_recv(got), TryRecv::Received);
  EXPECT_EQ(got, 7);
}

TEST_F(ChannelTest, PermitKeepsTheChannelOpenAfterTheLastSenderDrops) {
  auto [tx, rx] = channel<int>(2);
  Permit<int> permit;
  ASSERT_EQ(tx.try_reserve(permit), TrySend::Sent);
  tx = Sender<int>();
  std::optional<int> got;
  // A value may still come through the permit, so the channel is Empty, not Closed. Sending uses
  // the permit up, and the channel ends once that value is read.
  EXPECT_EQ(rx.try_recv(got), TryRecv::Empty);
  EXPECT_TRUE(permit.send(3));
  EXPECT_EQ(rx.try_recv(got), TryRecv::Received);
  EXPECT_EQ(rx.try_recv(got), TryRecv::Closed);
}

TEST_F(ChannelTest, ReceiveManyTakesUpToTheLimit) {
  auto [tx, rx] = channel<int>(8);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(tx.try_send(i), TrySend::Sent);
  std::vector<int> out;
  std::vector<std::size_t> counts;
  auto t =
      spawn(ex(), [](Receiver<int>* r, std::vector<int>* o, std::vector<std::size_t>* c) -> Awaitable<void> {
        c->push_back(co_await r->recv_many(*o, 3));
        c->push_back(co_await r->recv_many(*o, 3));
        c->push_back(co_await r->recv_many(*o, 3));
      }(&rx, &out, &counts));
  run();
  // Five values under a limit of 3 come out as 3 and then 2: a call takes what is there and does
  // not wait to fill its limit. With nothing buffered it waits, and 0 means the senders are gone.
  EXPECT_EQ(counts, (std::vector<std::size_t>{3, 2}));  // third call waits
  tx = Sender<int>();
  run();
  EXPECT_EQ(counts, (std::vector<std::size_t>{3, 2, 0}));
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(ChannelTest, CancelledReceiveTakesNothing) {
  auto [tx, rx] = channel<int>(4);
  // Stays empty until the select ends. The monostate stands for the sleep, which has no value.
  std::optional<std::variant<std::monostate, std::optional<int>>> result;
  auto t = spawn(ex(), [](Receiver<int>* r, decltype(result)* out) -> Awaitable<void> {
    out->emplace(co_await select_biased(sleep(1s), r->recv()));
  }(&rx, &result));
  run();
  advance(1s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->index(), 0u);
  // Sent after the receive has lost to the sleep: a waiter left behind could swallow this value.
  ASSERT_EQ(tx.try_send(4), TrySend::Sent);
  std::optional<int> got;
  EXPECT_EQ(rx.try_recv(got), TryRecv::Received);
  EXPECT_EQ(got, 4);
}

// Both receives of a select are woken in one turn: the first to run wins, and the other, woken
// but cancelled before it ran again, leaves its value in its channel for the next receive.
TEST_F(ChannelTest, AWokenReceiveThatLosesTheSelectLeavesItsValue) {
  auto [tx1, rx1] = channel<int>(4);
  auto [tx2, rx2] = channel<int>(4);
  std::optional<std::variant<std::optional<int>, std::optional<int>>> result;
  auto t = spawn(ex(), [](Receiver<int>* a, Receiver<int>* b, decltype(result)* out) -> Awaitable<void> {
    out->emplace(co_await select_biased(a->recv(), b->recv()));
  }(&rx1, &rx2, &result));
  run();
  ASSERT_FALSE(result.has_value());  // both receives wait
  // The second channel is sent to first, so its receive is woken first and wins, although it is
  // listed second in select_biased.
  ASSERT_EQ(tx2.try_send(2), TrySend::Sent);
  ASSERT_EQ(tx1.try_send(1), TrySend::Sent);
  run();
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->index(), 1u);
  EXPECT_EQ(std::get<1>(*result), 2);
  std::optional<int> kept;
  EXPECT_EQ(rx1.try_recv(kept), TryRecv::Received);
  EXPECT_EQ(kept, 1);
}

// Several producer threads through a small channel into one consumer: nothing lost, nothing twice.
TEST(ChannelStressTest, MultiProducerLosesAndDuplicatesNothing) {
  constexpr int producers = 4;
  constexpr int per_producer = 2000;
  ThreadPool pool(4);
  auto [tx, rx] = channel<int>(8);
  std::vector<Task<void>> tasks;
  for (int p = 0; p < producers; ++p) {
    tasks.push_back(spawn(pool.executor(), [](Sender<int> s, int base) -> Awaitable<void> {
      // Producer p sends p * 2000 up to p * 2000 + 1999, so the four ranges join into 0 to 7999
      // without overlap.
      for (int i = 0; i < per_producer; ++i) co_await s.send(base + i);
    }(tx, p * per_producer)));
  }
  // Drops the test's own sender; otherwise the channel would stay open after the producers end and
  // the consumer loop would never see 0.
  tx = Sender<int>();
  std::vector<int> got;
  SingleThreadRuntime consumer;
  consumer.block_on([](Receiver<int>* r, std::vector<int>* out) -> Awaitable<void> {
    std::vector<int> batch;
    // batch is not cleared: recv_many appends, so it grows to hold all the values. The 16 limits
    // one call, not the total.
    while (co_await r->recv_many(batch, 16) != 0) {
    }
    *out = std::move(batch);
  }(&rx, &got));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(producers * per_producer));
  // Sends from different producers interleave in no fixed order, so the values are sorted before
  // comparing.
  std::sort(got.begin(), got.end());
  std::vector<int> expected(producers * per_producer);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(got, expected);
  for (auto& t : tasks) t.detach();
}

}  // namespace
}  // namespace runtime
