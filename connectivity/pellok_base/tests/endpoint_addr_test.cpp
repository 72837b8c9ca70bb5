/*
 * Tests the text forms, ordering and filtering of endpoint addresses. Table cases feed strings to
 * the parsers and compare the parts, while the ordering and filter tests build relay, IP and
 * custom values and compare whole lists, so position matters as much as membership. Each test
 * builds its own values and none depends on another having run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "pellok_base/endpoint_addr.hpp"

namespace pellok_base {
namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v) {
  return std::vector<std::uint8_t>(n, v);
}

TEST(CustomAddrText, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t id;
    std::vector<std::uint8_t> data;
  };
  // The id is hex of at most 64 bits before a single underscore: either letter case, a leading
  // plus and extra zeros are accepted, but at least one digit is needed. The data after it is
  // lowercase hex in whole bytes and may be empty.
  const Case cases[] = {
      {"ff_01ab", true, 255, {0x01, 0xab}},
      {"FF_01ab", true, 255, {0x01, 0xab}},
      {"+ff_01ab", true, 255, {0x01, 0xab}},
      {"0_", true, 0, {}},
      {"0000000000000000000000000000ff_00", true, 255, {0x00}},
      {"ffffffffffffffff_", true, 0xffffffffffffffffULL, {}},
      {"10000000000000000_", false, 0, {}},  // 17 significant digits
      {"ff_01AB", false, 0, {}},
      {"ff_1ab", false, 0, {}},
      {"ff01ab", false, 0, {}},
      {"_01", false, 0, {}},
      {"+_01", false, 0, {}},
      {"-1_01", false, 0, {}},
      {"ff_01_ab", false, 0, {}},
      {"fg_01", false, 0, {}},
      {"ff_0x", false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = CustomAddr::parse(c.text);
    ASSERT_EQ(a.has_value(), c.ok);
    if (!a) continue;
    EXPECT_EQ(a->id(), c.id);
    EXPECT_TRUE(std::equal(a->data().begin(), a->data().end(), c.data.begin(), c.data.end()));
  }
  EXPECT_EQ(CustomAddr(255, std::vector<std::uint8_t>{0x01, 0xab}).to_string(), "ff_01ab");
  EXPECT_EQ(CustomAddr(0, {}).to_string(), "0_");
}

TEST(CustomAddrText, InlineAndHeapStorageRoundTrip) {
  // Thirty bytes is the largest inline payload; one more moves to the heap. Parsing must choose
  // the same storage, because storage takes part in the ordering.
  const CustomAddr small(7, bytes(30, 0xaa));
  const CustomAddr large(7, bytes(31, 0xaa));
  EXPECT_TRUE(small.is_inline());
  EXPECT_FALSE(large.is_inline());
  for (const auto* a : {&small, &large}) {
    const auto back = CustomAddr::parse(a->to_string());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *a);
    EXPECT_EQ(back->is_inline(), a->is_inline());
  }
  EXPECT_NE(small.debug(true).find("Inline["), std::string::npos);
  EXPECT_NE(large.debug(true).find("Heap["), std::string::npos);
  EXPECT_EQ(CustomAddr(255, std::vector<std::uint8_t>{0x01, 0xab}).debug(),
            "CustomAddr { id: 255, data: [01ab] }");
}

TEST(PublishedAddrs, OrderEqualityAndText) {
  const auto relay = PublishedAddr(*RelayUrl::parse("https://relay.example/"));
  const auto v4 = PublishedAddr(*SocketAddr::parse("255.255.255.255:65535"));
  const auto v4low = PublishedAddr(*SocketAddr::parse("0.0.0.0:1"));
  const auto v6 = PublishedAddr(*SocketAddr::parse("[::]:0"));
  const auto custom = PublishedAddr(CustomAddr(1, {}));
  std::vector<PublishedAddr> list = {custom, v6, v4, relay, v4low};
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<PublishedAddr>{relay, v4low, v4, v6, custom}));

  // Custom order: id, inline before heap, shorter first among inline, bytes among heap.
  const CustomAddr one_ff(5, bytes(1, 0xff)), two_zero(5, bytes(2, 0x00));
  // A plain byte comparison would put 0x00 before 0xff; here length decides first, so the one-byte
  // value is smaller.
  EXPECT_LT(one_ff, two_zero);
  EXPECT_LT(CustomAddr(5, bytes(30, 0xff)), CustomAddr(5, bytes(31, 0x00)));
  // Both exceed 30 bytes and share their length and first 39 bytes, leaving the last byte, 1
  // against 2, to decide.
  auto forty_a = bytes(40, 1), forty_b = bytes(40, 1);
  forty_b[39] = 2;
  EXPECT_LT(CustomAddr(5, forty_a), CustomAddr(5, forty_b));
  // The id outranks storage: id 4 on the heap still precedes id 5 inline.
  EXPECT_LT(CustomAddr(4, bytes(40, 9)), CustomAddr(5, {}));

  // IPv6 scope and flow information count.
  const auto s1 = SocketAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7, 0, 3);
  const auto s2 = SocketAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7, 0, 4);
  // Only the third argument, the flow information, differs from s1; the fourth is the scope,
  // printed after the percent sign.
  const auto s3 = SocketAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7, 9, 3);
  EXPECT_NE(PublishedAddr(s1), PublishedAddr(s2));
  EXPECT_NE(PublishedAddr(s1), PublishedAddr(s3));
  EXPECT_EQ(s1.to_string(), "[fe80::1%3]:7");
  EXPECT_EQ(SocketAddr::parse("[fe80::1%3]:7"), s1);
  EXPECT_EQ(SocketAddr::parse("[::1]:7")->to_string(), "[::1]:7");
  // IPv4 and the IPv4-mapped IPv6 form differ.
  EXPECT_NE(PublishedAddr(*SocketAddr::parse("1.2.3.4:5")),
            PublishedAddr(*SocketAddr::parse("[::ffff:1.2.3.4]:5")));

  EXPECT_EQ(relay.debug(), "Relay(https://relay.example/)");
  EXPECT_EQ(v4.debug(), "Ip(255.255.255.255:65535)");
  EXPECT_EQ(custom.debug(), "Custom(CustomAddr { id: 1, data: [] })");
}

TEST(PublishedAddrs, SocketAddrParseRejects) {
  // Covers a missing port, port 65536 just past the 16-bit range, an octet with a leading zero,
  // IPv6 without brackets, a non-numeric scope, a signed port, a host name and a trailing space.
  for (const char* bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "01.2.3.4:5", "1.2.3:5", "[::1]",
                          "::1:5", "[::1%x]:5", "[::1]:+5", "host:5", "1.2.3.4:5 "}) {
    EXPECT_FALSE(SocketAddr::parse(bad)) << bad;
  }
}

TEST(EndpointDataRules, CollectAddrsKeepsFirstOccurrences) {
  const PublishedAddr a = *SocketAddr::parse("1.1.1.1:1");
  const PublishedAddr b = *RelayUrl::parse("https://b.example/");
  const PublishedAddr c = CustomAddr(3, bytes(2, 3));
  // Sorting would put relay b ahead of IP a, so this result also shows that input order survives.
  EXPECT_EQ(EndpointData::collect_addrs({a, b, a, c, b}), (std::vector<PublishedAddr>{a, b, c}));
}

TEST(EndpointDataRules, AddrFilter) {
  const PublishedAddr ip1 = *SocketAddr::parse("1.1.1.1:1");
  const PublishedAddr ip2 = *SocketAddr::parse("[::2]:2");
  const PublishedAddr relay = *RelayUrl::parse("https://b.example/");
  const EndpointData data{{ip1, relay, ip2}, UserData::make("u")};

  EXPECT_FALSE(AddrFilter().apply(data)) << "no function: unchanged";
  EXPECT_EQ(AddrFilter().debug(), "identity");
  const AddrFilter nothing([](const EndpointData&) { return std::optional<std::vector<PublishedAddr>>(); });
  EXPECT_FALSE(nothing.apply(data)) << "a filter that returns nothing leaves the data";
  EXPECT_EQ(nothing.debug(), "AddrFilter { .. }");
  // Returns ip2 twice and ahead of ip1: apply drops the repeat but keeps the filter's order.
  const AddrFilter repeats([&](const EndpointData&) {
    return std::optional<std::vector<PublishedAddr>>(std::vector<PublishedAddr>{ip2, ip2, ip1});
  });
  const auto out = repeats.apply(data);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->addrs, (std::vector<PublishedAddr>{ip2, ip1}));
  EXPECT_EQ(out->user_data, data.user_data);

  const auto relay_only = AddrFilter::relay_only().apply(data);
  ASSERT_TRUE(relay_only);
  EXPECT_EQ(relay_only->addrs, (std::vector<PublishedAddr>{relay}));
  // An empty list differs from no list: apply still yields data, with no addresses and the user
  // data kept.
  const auto none = AddrFilter::relay_only().apply(EndpointData{{ip1, ip2}, UserData::make("u")});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->addrs.empty());
  EXPECT_EQ(none->user_data->str(), "u");

  EXPECT_EQ(data.debug(),
            "EndpointData { addrs: [Ip(1.1.1.1:1), Relay(https://b.example/), Ip([::2]:2)], user_data: "
            "Some(UserData(\"u\")) }");
}

TEST(EndpointDataRules, UserDataLimit) {
  // The limit is 245 bytes, and the text must be UTF-8, in which the byte 0xff cannot occur.
  EXPECT_TRUE(UserData::make(std::string(245, 'x')));
  EXPECT_FALSE(UserData::make(std::string(246, 'x')));
  EXPECT_FALSE(UserData::make(std::string("\xff")));
  EXPECT_TRUE(UserData::make("h\xc3\xa9llo"));
}

}  // namespace
}  // namespace pellok_base
