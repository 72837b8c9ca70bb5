// The bound of relay connections per client address: an IPv4 address and its IPv4-mapped form
// are one, an IPv6 client is counted by its /64, and a slot given back makes room.
#include "servers/connections_per_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace servers {
namespace {

TEST(ConnectionsPerAddress, AddressesAndTheirGroups) {
  const struct {
    const char* what;
    std::vector<const char*> taken;  // each takes a slot, in order
    std::vector<bool> granted;
    std::size_t addresses;
  } cases[] = {
      {"the bound of one address", {"192.0.2.1", "192.0.2.1", "192.0.2.1"}, {true, true, false}, 1},
      {"another address has its own", {"192.0.2.1", "192.0.2.1", "192.0.2.2"}, {true, true, true}, 2},
      {"an IPv4-mapped address is the IPv4 one", {"192.0.2.1", "::ffff:192.0.2.1", "192.0.2.1"}, {true, true, false}, 1},
      {"one /64", {"2001:db8::1", "2001:db8::ffff:1", "2001:db8:0:0:1234::9"}, {true, true, false}, 1},
      {"another /64", {"2001:db8::1", "2001:db8::2", "2001:db8:0:1::1"}, {true, true, true}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionsPerAddress bound(2);
    std::vector<ConnectionsPerAddress::Slot> held;
    std::vector<bool> granted;
    for (const char* a : c.taken) {
      auto slot = bound.take(boost::asio::ip::make_address(a));
      granted.push_back(slot.has_value());
      if (slot) held.push_back(std::move(*slot));
    }
    EXPECT_EQ(granted, c.granted);
    EXPECT_EQ(bound.addresses(), c.addresses);
    held.clear();
    EXPECT_EQ(bound.addresses(), 0u);
    EXPECT_EQ(bound.held(), 0u);
  }
}

TEST(ConnectionsPerAddress, ASlotGivenBackMakesRoomAndMayOutliveTheBound) {
  std::optional<ConnectionsPerAddress::Slot> outliving;
  {
    ConnectionsPerAddress bound(1);
    const auto address = boost::asio::ip::make_address("198.51.100.7");
    auto first = bound.take(address);
    ASSERT_TRUE(first);
    EXPECT_FALSE(bound.take(address));
    first.reset();
    auto second = bound.take(address);
    ASSERT_TRUE(second);
    outliving = std::move(*second);
    EXPECT_EQ(bound.held(), 1u);
  }
  outliving.reset();
}

}  // namespace
}  // namespace servers
