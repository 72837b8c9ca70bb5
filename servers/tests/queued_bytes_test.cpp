// The bytes a relay holds for its connections: each bound (the connection's, its address's, the
// whole relay's) refuses what would pass it, answers pass the bounds, and whatever an account
// still holds comes back when it goes.
#include "servers/queued_bytes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace servers {
namespace {

TEST(QueuedBytes, EachBoundRefusesWhatWouldPassIt) {
  struct Take {
    int account;  // which of the accounts below takes
    std::size_t bytes;
    bool taken;
  };
  const struct {
    const char* what;
    std::vector<const char*> addresses;  // one account each
    std::vector<Take> takes;
  } cases[] = {
      {"the connection's bound", {"192.0.2.1"}, {{0, 60, true}, {0, 40, true}, {0, 1, false}}},
      {"its address's bound, shared by its connections",
       {"192.0.2.1", "::ffff:192.0.2.1", "192.0.2.1"},
       {{0, 100, true}, {1, 100, true}, {2, 60, false}, {2, 50, true}}},
      {"an IPv6 address counts by its /64",
       {"2001:db8::1", "2001:db8::2", "2001:db8::3"},
       {{0, 100, true}, {1, 100, true}, {2, 51, false}, {2, 50, true}}},
      {"the whole relay's bound",
       {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"},
       {{0, 100, true}, {1, 100, true}, {2, 100, true}, {3, 1, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QueuedBytes queued({.connection = 100, .address = 250, .all = 300});
    std::vector<QueuedBytes::Account> accounts;
    for (const char* a : c.addresses) accounts.push_back(queued.open(boost::asio::ip::make_address(a)));
    std::size_t held = 0;
    for (const auto& t : c.takes) {
      EXPECT_EQ(accounts[static_cast<std::size_t>(t.account)].take(t.bytes), t.taken)
          << t.account << " " << t.bytes;
      if (t.taken) held += t.bytes;
    }
    EXPECT_EQ(queued.held(), held);
    accounts.clear();
    EXPECT_EQ(queued.held(), 0u);
    EXPECT_EQ(queued.held_by(boost::asio::ip::make_address(c.addresses[0])), 0u);
  }
}

TEST(QueuedBytes, AnswersPassTheBoundsAndComeBackLikeTheRest) {
  QueuedBytes queued({.connection = 100, .address = 150, .all = 1000});
  const auto address = boost::asio::ip::make_address("192.0.2.1");
  auto account = queued.open(address);
  ASSERT_TRUE(account.take(90));
  account.take_anyway(30);
  EXPECT_EQ(account.held(), 120u) << "past the connection's bound";
  EXPECT_FALSE(account.take(1));
  EXPECT_EQ(queued.held_by(address), 120u);
  auto neighbour = queued.open(address);
  EXPECT_FALSE(neighbour.take(40)) << "the answer counts against the address too";
  account.give(90);
  EXPECT_TRUE(neighbour.take(40));

  // An account moved keeps what it holds; one may outlive the counter.
  auto moved = std::move(account);
  EXPECT_EQ(moved.held(), 30u);
  EXPECT_EQ(queued.held(), 70u);
  std::optional<QueuedBytes> gone{std::in_place, QueuedBytes::Limits{10, 10, 10}};
  auto orphan = gone->open(address);
  ASSERT_TRUE(orphan.take(10));
  gone.reset();
  orphan.give(10);
  EXPECT_EQ(orphan.held(), 0u);
}

}  // namespace
}  // namespace servers
