/*
 * Checks the value semantics of transport addresses and the texts of address-lookup errors. The
 * address test builds relay, IP and custom addresses and compares them by equality, hash and
 * printed form, since they serve as keys in hashed sets. The error test builds lookup errors
 * directly, without running a lookup, and pins the text shown to users and the start of the debug
 * text.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "pellok/address_lookup.hpp"
#include "pellok/transport_addr.hpp"
#include "pellok_dns/dns.hpp"

namespace pellok {
namespace {

// Not every 32-byte string is a curve point, so the last byte is varied until from_bytes accepts
// the key. The five leading bytes stay as given, because they are what the printed form of a relay
// address shows.
EndpointId id_with_prefix(std::array<std::uint8_t, 5> prefix) {
  std::array<std::uint8_t, 32> b{};
  std::copy(prefix.begin(), prefix.end(), b.begin());
  for (int last = 0; last < 256; ++last) {
    b[31] = static_cast<std::uint8_t>(last);
    if (auto k = EndpointId::from_bytes(b)) return *k;
  }
  ADD_FAILURE() << "no curve point with that prefix";
  // ADD_FAILURE records the failure without leaving the function, so a value still has to be
  // returned.
  return *EndpointId::from_bytes(std::array<std::uint8_t, 32>{1});
}

TEST(PathAddrs, EqualityHashAndTrace) {
  const auto id = id_with_prefix({0x01, 0xab, 0x00, 0x10, 0xff});
  const auto other = id_with_prefix({0x02, 0, 0, 0, 0});
  const TransportAddr r1(*RelayUrl::parse("https://relay.example/"), id);
  const TransportAddr r2(*RelayUrl::parse("https://relay.example/"), id);  // a separate URL object
  const TransportAddr r3(*RelayUrl::parse("https://relay.example/"), other);
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(std::hash<TransportAddr>{}(r1), std::hash<TransportAddr>{}(r2));
  EXPECT_NE(r1, r3);
  EXPECT_EQ(r1.fmt(), "Relay(https://relay.example/, 01ab0010ff)");

  // The three addresses share their bytes and port 7. `flow` differs from `base` in the third
  // argument alone and `scope` in the fourth, so each inequality below tests one field.
  const auto base = SocketAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7, 0, 3);
  const auto flow = SocketAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7, 1, 3);
  const auto scope = SocketAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7, 0, 4);
  EXPECT_NE(TransportAddr(base), TransportAddr(flow));
  EXPECT_NE(TransportAddr(base), TransportAddr(scope));
  // An IPv4 address and its IPv4-mapped IPv6 form stay two distinct addresses; equality does not
  // fold them together.
  EXPECT_NE(TransportAddr(*SocketAddr::parse("1.2.3.4:5")),
            TransportAddr(*SocketAddr::parse("[::ffff:1.2.3.4]:5")));
  EXPECT_EQ(TransportAddr(base).fmt(), "Ip([fe80::1%3]:7)");
  EXPECT_EQ(TransportAddr(CustomAddr(255, std::vector<std::uint8_t>{1, 0xab})).fmt(),
            "Custom(CustomAddr { id: 255, data: [01ab] })");

  // Four values go in, but r1 and r2 are equal and hash alike, so three remain.
  std::unordered_set<TransportAddr> set{r1, r2, r3, TransportAddr(base)};
  EXPECT_EQ(set.size(), 3u);
}

TEST(AddressLookupErrors, DisplayTexts) {
  EXPECT_EQ(AddressLookupError::no_service_configured().to_string(), "No address lookup configured");
  EXPECT_EQ(AddressLookupError::no_results({}).to_string(),
            "All address lookup services failed or produced no results");
  const auto two = AddressLookupError::no_results({diagnostics::Error(pellok_dns::DnsErrc::Truncated),
                                                   diagnostics::Error(pellok_dns::DnsErrc::BadPointer)});
  EXPECT_EQ(two.to_string(),
            "All address lookup services failed or produced no results\n    DNS message ends inside a "
            "field\n    DNS "
            "compression pointer does not point back");
  EXPECT_EQ(two.errors().size(), 2u);
  EXPECT_TRUE(two.to_error().is(AddressLookupErrc::NoResults));
  // rfind with position 0 can match only at the start, so a result of 0 means "starts with". The
  // rest of the debug text is left open.
  EXPECT_EQ(two.debug_structure().rfind("NoResults { errors: [", 0), 0u);
  EXPECT_EQ(
      AddressLookupError::no_service_configured().debug_structure().rfind("NoServiceConfigured { meta: ", 0),
      0u);
}

}  // namespace
}  // namespace pellok
