// The table of attempts waiting for their owner: admission, hand-out order, decisions and the
// handshake deadline.

#include <gtest/gtest.h>

#include <array>

#include "../src/attempts.hpp"

namespace quic::detail {
namespace {

using Admission = AttemptTable::Admission;

// Only the deadline is set; every other field keeps its default. The shared pointer lets a test go
// on reading an attempt's flags after the table has let go of it.
std::shared_ptr<IncomingState> attempt(std::uint64_t deadline) {
  auto a = std::make_shared<IncomingState>();
  a->deadline = deadline;
  return a;
}

// Eight equal bytes, so two IDs differ exactly when their n does.
std::array<std::uint8_t, 8> dcid(std::uint8_t n) {
  return {n, n, n, n, n, n, n, n};
}

// A table holding `undecided` attempts, `queued` of them not handed out.
AttemptTable table_with(AttemptTable::Limits limits, std::size_t undecided, std::size_t queued) {
  AttemptTable t(limits);
  // The cast keeps the low 8 bits of i, so IDs stay distinct for up to 256 attempts. Deadlines
  // rise from 100 in order of arrival.
  for (std::size_t i = 0; i < undecided; ++i) t.add(attempt(100 + i), dcid(static_cast<std::uint8_t>(i)));
  // Runs undecided - queued times: with 3 and 1, two attempts leave the queue but still count as
  // undecided. queued must not exceed undecided.
  for (std::size_t i = queued; i < undecided; ++i) (void)t.hand_out();
  return t;
}

TEST(AttemptTable, AdmitsRetriesAndRefusesByHandshakesInProgress) {
  const AttemptTable::Limits limits{.retry_threshold = 4, .max_handshakes = 8, .max_queued = 3};
  struct Case {
    const char* name;
    std::size_t undecided, queued, running;
    bool validated;
    Admission expected;
  };
  // Undecided and running attempts are added up: 2 + 2 reaches the threshold of 4, where an
  // unproven address gets a Retry, and 2 + 6 reaches the bound of 8, where a proven one is refused
  // too. The last case totals only 3, so its refusal comes from max_queued alone.
  const Case cases[] = {
      {"quiet", 0, 0, 0, false, Admission::Queue},
      {"below the threshold", 1, 1, 2, false, Admission::Queue},
      {"at the threshold, unproven", 2, 0, 2, false, Admission::Retry},
      {"at the threshold, proven", 2, 0, 2, true, Admission::Queue},
      {"running handshakes count too", 0, 0, 4, false, Admission::Retry},
      {"at the bound, proven", 2, 0, 6, true, Admission::Refuse},
      {"at the bound, unproven: no Retry either", 8, 0, 0, false, Admission::Refuse},
      {"queue full", 3, 3, 0, true, Admission::Refuse},
  };
  for (const auto& c : cases) {
    auto t = table_with(limits, c.undecided, c.queued);
    // A wrong setup ends the test here, since the admission result would then say nothing.
    ASSERT_EQ(t.undecided(), c.undecided) << c.name;
    ASSERT_EQ(t.queued(), c.queued) << c.name;
    EXPECT_EQ(t.admit(c.validated, c.running), c.expected) << c.name;
  }
}

TEST(AttemptTable, HandsOutOldestFirstAndForgetsDecidedAttempts) {
  AttemptTable t({});
  auto a = attempt(10), b = attempt(20), c = attempt(30);
  t.add(a, dcid(1));
  t.add(b, dcid(2));
  t.add(c, dcid(3));
  EXPECT_TRUE(t.holds(dcid(2)));
  EXPECT_EQ(t.hand_out(), a);
  EXPECT_EQ(t.queued(), 2u);
  EXPECT_EQ(t.undecided(), 3u);  // handed out, not decided
  t.decide(*a);
  t.decide(*a);  // idempotent
  EXPECT_TRUE(a->decided);
  EXPECT_FALSE(a->expired);
  EXPECT_FALSE(t.holds(dcid(1)));
  EXPECT_EQ(t.undecided(), 2u);
  // The deadline of 10 went away with the decided attempt, so the next oldest sets it.
  EXPECT_EQ(t.next_deadline(), 20u);
  // The endpoint closing decides what waits in the queue, not what is handed out.
  EXPECT_EQ(t.hand_out(), b);
  auto taken = t.take_queued();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], c);
  EXPECT_TRUE(c->decided);
  EXPECT_FALSE(b->decided);
  EXPECT_EQ(t.hand_out(), nullptr);
  EXPECT_EQ(t.undecided(), 1u);
}

TEST(AttemptTable, ExpiresAtTheDeadlineInArrivalOrder) {
  AttemptTable t({});
  auto a = attempt(10), b = attempt(20), c = attempt(30);
  t.add(a, dcid(1));
  t.add(b, dcid(2));
  t.add(c, dcid(3));
  EXPECT_EQ(t.hand_out(), a);  // handed out attempts expire as well
  // At 19 only the deadline of 10 has passed; the result counts the attempts expired by this call.
  EXPECT_EQ(t.expire(19), 1u);
  // Expiry sets both flags, whereas decide() leaves expired unset.
  EXPECT_TRUE(a->expired && a->decided);
  EXPECT_EQ(t.expire(20), 1u);  // the deadline itself is too late
  EXPECT_TRUE(b->expired);
  EXPECT_FALSE(t.holds(dcid(2)));
  EXPECT_EQ(t.queued(), 1u);
  EXPECT_EQ(t.next_deadline(), 30u);
  EXPECT_EQ(t.hand_out(), c);
  EXPECT_EQ(t.expire(1000), 1u);
  EXPECT_EQ(t.undecided(), 0u);
  // With no undecided attempt left there is no deadline to wait for.
  EXPECT_EQ(t.next_deadline(), std::nullopt);
}

}  // namespace
}  // namespace quic::detail
