// The connections before their requests, bounded per client address: an address's newer
// connection displaces only that address's own (the oldest silent one), addresses are grouped
// as the other bounds per address group them, and an address's table goes with its last
// connection. Sockets are not looked at here (none is given): pending_table_test.cpp shows that.
#include "servers/pending_per_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace servers {
namespace {

TEST(PendingPerAddress, AConnectionDisplacesOnlyItsOwnAddresss) {
  // Each case enters connections in order (an address, and whether it has spoken since); with
  // two per address, the ones that gave way.
  const struct {
    const char* what;
    std::vector<std::pair<const char*, bool>> entered;
    std::vector<std::size_t> gave_way;
    std::size_t addresses;
  } cases[] = {
      {"room for two of each", {{"192.0.2.1", false}, {"192.0.2.1", false}, {"192.0.2.2", false}}, {}, 2},
      {"the third of one address",
       {{"192.0.2.1", false}, {"192.0.2.1", false}, {"192.0.2.1", false}},
       {0},
       1},
      {"others' newer ones change nothing",
       {{"192.0.2.1", false},
        {"192.0.2.1", false},
        {"192.0.2.2", false},
        {"192.0.2.2", false},
        {"192.0.2.2", false}},
       {2},
       2},
      {"the silent one gives way, not the one that spoke",
       {{"192.0.2.1", true}, {"192.0.2.1", false}, {"192.0.2.1", false}},
       {1},
       1},
      {"one /64 is one address",
       {{"2001:db8::1", false}, {"2001:db8::2", false}, {"2001:db8::3", false}},
       {0},
       1},
      {"an IPv4-mapped address is the IPv4 one",
       {{"192.0.2.1", false}, {"::ffff:192.0.2.1", false}, {"192.0.2.1", false}},
       {0},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PendingPerAddress pending(2);
    std::vector<std::size_t> gave_way;
    std::vector<PendingPerAddress::Ticket> tickets;
    for (std::size_t i = 0; i < c.entered.size(); ++i) {
      tickets.push_back(pending.enter(boost::asio::ip::make_address(c.entered[i].first), -1,
                                      [&gave_way, i] { gave_way.push_back(i); }));
      if (c.entered[i].second) tickets.back().heard();
    }
    EXPECT_EQ(gave_way, c.gave_way);
    EXPECT_EQ(pending.size(), c.entered.size() - c.gave_way.size());
    EXPECT_EQ(pending.addresses(), c.addresses);
    tickets.clear();
    EXPECT_EQ(pending.size(), 0u);
    EXPECT_EQ(pending.addresses(), 0u);
  }
}

TEST(PendingPerAddress, AnAddresssTableGoesWithItsLastConnectionWhicheverLeavesLast) {
  std::optional<PendingPerAddress::Ticket> outliving;
  {
    PendingPerAddress pending(1);
    const auto address = boost::asio::ip::make_address("198.51.100.7");
    int gave_way = 0;
    auto first = pending.enter(address, -1, [&gave_way] { ++gave_way; });
    auto second = pending.enter(address, -1, [&gave_way] { ++gave_way; });
    EXPECT_EQ(gave_way, 1);
    // The one that gave way leaves after its successor entered: the table stays for the newer.
    first.done();
    EXPECT_EQ(pending.addresses(), 1u);
    EXPECT_EQ(pending.size(), 1u);
    second.done();
    EXPECT_EQ(pending.addresses(), 0u);
    // A table made again for the address bounds anew.
    auto third = pending.enter(address, -1, [] {});
    EXPECT_EQ(pending.size(), 1u);
    outliving = std::move(third);
  }
  outliving.reset();
}

}  // namespace
}  // namespace servers
