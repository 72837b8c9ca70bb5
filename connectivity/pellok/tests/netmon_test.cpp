// The network monitor: what counts as a major change and a usable network, and the rtnetlink
// monitor against a namespace the test makes and changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>

#include "coroutine_harness/drive.hpp"
#include "netns_lab/netns_lab.hpp"
#include "pellok/netmon.hpp"

namespace pellok {
namespace {

using boost::asio::ip::make_address;
using coroutine_harness::drive;

// Checks how interface states are judged and how monitors publish them. The table tests change a
// fresh copy of one baseline state and compare the verdict with the expected one, so they need
// nothing from the system. The manual monitor is handed states directly. The netlink test builds a
// real namespace pair, changes it step by step with ip commands and waits after each step until
// the monitor's state shows the change; it is skipped where namespaces cannot be made.
Interface iface(std::uint32_t index, std::string name, bool up, std::vector<const char*> addrs, bool loopback = false) {
  Interface i{index, std::move(name), up, loopback, {}};
  // Prefix lengths are fixed at 24 and 64, even for loopback. Only IPv6 addresses carry flags, so
  // flags may be dereferenced on an IPv6 entry but not on an IPv4 one.
  for (const char* a : addrs) {
    auto ip = make_address(a);
    i.addrs.push_back({ip, static_cast<std::uint8_t>(ip.is_v4() ? 24 : 64),
                       ip.is_v6() ? std::optional<Ipv6AddrFlags>(Ipv6AddrFlags{}) : std::nullopt});
  }
  return i;
}

// The cases below address this state by position: interfaces[1] is eth0 with index 2, its addrs[0]
// is the IPv4 address and addrs[1] the link-local IPv6 one. Reordering anything here changes what
// those cases test.
InterfaceState base() {
  InterfaceState s;
  s.interfaces = {iface(1, "lo", true, {"127.0.0.1", "::1"}, true), iface(2, "eth0", true, {"192.0.2.10", "fe80::1"})};
  s.default_v4 = DefaultRoute{2, make_address("192.0.2.1")};
  return s;
}

TEST(InterfaceStateChange, MajorAndMinorChanges) {
  struct Case {
    const char* what;
    std::function<void(InterfaceState&)> change;
    bool major;
  };
  const std::vector<Case> cases = {
      {"nothing", [](InterfaceState&) {}, false},
      {"link down", [](InterfaceState& s) { s.interfaces[1].up = false; }, true},
      {"new link up", [](InterfaceState& s) { s.interfaces.push_back(iface(3, "wlan0", true, {})); }, true},
      {"new link down", [](InterfaceState& s) { s.interfaces.push_back(iface(3, "wlan0", false, {})); }, false},
      {"address added", [](InterfaceState& s) { s.interfaces[1].addrs.push_back({make_address("2001:db8::7"), 64, Ipv6AddrFlags{}}); }, true},
      {"address removed", [](InterfaceState& s) { s.interfaces[1].addrs.erase(s.interfaces[1].addrs.begin()); }, true},
      {"link-local added", [](InterfaceState& s) { s.interfaces[1].addrs.push_back({make_address("fe80::2"), 64, Ipv6AddrFlags{}}); }, false},
      {"IPv4 link-local added", [](InterfaceState& s) { s.interfaces[1].addrs.push_back({make_address("169.254.3.4"), 16, std::nullopt}); }, false},
      {"flags changed", [](InterfaceState& s) { s.interfaces[1].addrs[1].flags->deprecated = true; }, false},
      {"default route moved", [](InterfaceState& s) { s.default_v4->gateway = make_address("192.0.2.2"); }, true},
      {"IPv6 default route added", [](InterfaceState& s) { s.default_v6 = DefaultRoute{2, std::nullopt}; }, true},
  };
  for (const auto& c : cases) {
    // Each case starts from its own copy, so no change leaks into the next one.
    auto after = base();
    c.change(after);
    EXPECT_EQ(is_major_change(base(), after), c.major) << c.what;
  }
}

TEST(InterfaceStateChange, UsableNeedsADefaultRouteThroughAnUpInterfaceWithAnAddress) {
  struct Case {
    const char* what;
    std::function<void(InterfaceState&)> change;
    bool usable;
  };
  // Loopback is up and has addresses, yet a route through it does not count. The last case is
  // usable with an IPv6 route although the only IPv6 address of eth0 is link-local.
  const std::vector<Case> cases = {
      {"as is", [](InterfaceState&) {}, true},
      {"no default route", [](InterfaceState& s) { s.default_v4.reset(); }, false},
      {"interface down", [](InterfaceState& s) { s.interfaces[1].up = false; }, false},
      {"no address", [](InterfaceState& s) { s.interfaces[1].addrs.clear(); }, false},
      {"route through loopback", [](InterfaceState& s) { s.default_v4->if_index = 1; }, false},
      {"route through an unknown interface", [](InterfaceState& s) { s.default_v4->if_index = 9; }, false},
      {"IPv6 route only", [](InterfaceState& s) { s.default_v6 = DefaultRoute{2, std::nullopt}; s.default_v4.reset(); }, true},
  };
  for (const auto& c : cases) {
    auto s = base();
    c.change(s);
    EXPECT_EQ(s.is_usable(), c.usable) << c.what;
  }
  auto s = base();
  EXPECT_TRUE(s.have_v4());
  EXPECT_FALSE(s.have_v6());  // fe80::1 is link-local
  EXPECT_EQ(s.loopback_addrs().size(), 2u);
  EXPECT_EQ(s.local_addrs().size(), 2u);
}

TEST(ManualNetworkMonitor, WakesWatchersOnlyOnADifferentState) {
  ManualNetworkMonitor m(base());
  auto rx = m.subscribe();
  // A separately built but equal state: the comparison is by value, and watchers stay asleep.
  m.set(base());
  EXPECT_FALSE(rx.has_changed());
  auto next = base();
  next.default_v4.reset();
  m.set(next);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(m.current(), next);
}

// Looks through every interface, including loopback and those that are down, and ignores the
// prefix length.
bool has_addr(const InterfaceState& s, const char* ip) {
  auto want = make_address(ip);
  for (const auto& i : s.interfaces)
    for (const auto& a : i.addrs)
      if (a.ip == want) return true;
  return false;
}

TEST(NetlinkMonitor, ReportsTheNamespacesAddressesRoutesAndFlagsAsTheyChange) {
  netns_lab::Lab lab("krm");
  // The conditions run in order, since the link needs both namespaces; the first that fails skips
  // the test.
  if (!lab.add("h") || !lab.add("r") || !lab.link("h", "eth0", "10.71.0.2/24", "r", "eth0", "10.71.0.1/24")) {
    GTEST_SKIP() << "no namespace network: " << lab.why_unavailable();
  }
  boost::asio::io_context ioc;
  runtime::CancellationToken token;
  // A netlink socket belongs to the namespace it was created in, so only the start has to run
  // inside h. Afterwards the loop is driven from outside and still reports h.
  auto monitor = lab.inside("h", [&] {
    return drive(ioc, netlink_monitor_factory()->start(ioc.get_executor(), token));
  });
  ASSERT_TRUE(monitor) << monitor.error().to_string();
  auto& m = **monitor;
  auto first = m.current();
  EXPECT_TRUE(has_addr(first, "10.71.0.2"));
  auto locals = first.local_addrs();
  EXPECT_EQ(std::ranges::count(locals, make_address("127.0.0.1")), 0);  // loopback is apart
  EXPECT_EQ(std::ranges::count(first.loopback_addrs(), make_address("127.0.0.1")), 1);
  EXPECT_FALSE(first.is_usable());  // no default route yet
  // Taken before the first change; this one receiver serves all the waits below.
  auto rx = m.subscribe();

  // Drives the loop until the state satisfies the predicate, for at most ten seconds. It waits for
  // a condition and not for the next update, because one ip command may show up as several
  // updates.
  auto wait_for = [&](const char* what, std::function<bool(const InterfaceState&)> pred) {
    try {
      return drive(ioc, rx.wait_for(std::move(pred)), std::chrono::seconds(10));
    } catch (const std::exception& e) {
      // A fatal assertion cannot be used in a function that returns a value, so a timeout is
      // recorded under the step's name and an empty state goes back to the caller.
      ADD_FAILURE() << what << ": " << e.what();
      return InterfaceState{};
    }
  };

  ASSERT_TRUE(lab.exec("h", "ip addr add 10.71.0.3/24 dev eth0"));
  auto added = wait_for("address added", [](const InterfaceState& s) { return has_addr(s, "10.71.0.3"); });
  EXPECT_TRUE(is_major_change(first, added));

  ASSERT_TRUE(lab.exec("h", "ip route add default via 10.71.0.1"));
  auto routed = wait_for("default route", [](const InterfaceState& s) { return s.default_v4.has_value(); });
  // Guards the dereference of the route on the next line, since a timed-out wait returns a state
  // without one.
  ASSERT_TRUE(routed.default_v4);
  EXPECT_EQ(routed.default_v4->gateway, make_address("10.71.0.1"));
  EXPECT_TRUE(routed.is_usable());

  // A preferred lifetime of 0 makes the address deprecated from the start, and nodad skips
  // duplicate address detection, so it is not tentative first.
  ASSERT_TRUE(lab.exec("h", "ip -6 addr add 2001:db8:71::2/64 dev eth0 preferred_lft 0 nodad"));
  auto deprecated = wait_for("deprecated address", [](const InterfaceState& s) { return has_addr(s, "2001:db8:71::2"); });
  auto flags = deprecated.flags_of(make_address("2001:db8:71::2"));
  ASSERT_TRUE(flags);
  EXPECT_TRUE(flags->deprecated);

  ASSERT_TRUE(lab.exec("h", "ip addr del 10.71.0.3/24 dev eth0"));
  wait_for("address removed", [](const InterfaceState& s) { return !has_addr(s, "10.71.0.3"); });
  ASSERT_TRUE(lab.exec("h", "ip route del default"));
  auto unrouted = wait_for("route removed", [](const InterfaceState& s) { return !s.default_v4; });
  // eth0 is still up and has its address, so the missing route alone makes the state unusable.
  EXPECT_FALSE(unrouted.is_usable());

  ASSERT_TRUE(lab.exec("h", "ip link set eth0 down"));
  // Also satisfied if eth0 is gone from the list altogether.
  wait_for("link down", [](const InterfaceState& s) {
    return std::ranges::none_of(s.interfaces, [](const Interface& i) { return i.name == "eth0" && i.up; });
  });

  // The loop runs a little longer after the cancel so that the monitor's pending work can end
  // before the io_context is destroyed.
  token.cancel();
  coroutine_harness::drive_for(ioc, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace pellok
