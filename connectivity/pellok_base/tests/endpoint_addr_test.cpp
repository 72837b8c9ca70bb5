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

TEST(TransportAddrs, OrderEqualityAndText) {
  const auto relay = TransportAddr(*RelayUrl::parse("https://relay.example/"));
  const auto v4 = TransportAddr(*SocketAddr::parse("255.255.255.255:65535"));
  const auto v4low = TransportAddr(*SocketAddr::parse("0.0.0.0:1"));
  const auto v6 = TransportAddr(*SocketAddr::parse("[::]:0"));
  const auto custom = TransportAddr(CustomAddr(1, {}));
  std::vector<TransportAddr> list = {custom, v6, v4, relay, v4low};
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<TransportAddr>{relay, v4low, v4, v6, custom}));

  // Custom order: id, inline before heap, shorter first among inline, bytes among heap.
  const CustomAddr one_ff(5, bytes(1, 0xff)), two_zero(5, bytes(2, 0x00));
  EXPECT_LT(one_ff, two_zero);
  EXPECT_LT(CustomAddr(5, bytes(30, 0xff)), CustomAddr(5, bytes(31, 0x00)));
  auto forty_a = bytes(40, 1), forty_b = bytes(40, 1);
  forty_b[39] = 2;
  EXPECT_LT(CustomAddr(5, forty_a), CustomAddr(5, forty_b));
  EXPECT_LT(CustomAddr(4, bytes(40, 9)), CustomAddr(5, {}));

  // IPv6 scope and flow information count.
  const auto s1 = SocketAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7, 0, 3);
  const auto s2 = SocketAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7, 0, 4);
  const auto s3 = SocketAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7, 9, 3);
  EXPECT_NE(TransportAddr(s1), TransportAddr(s2));
  EXPECT_NE(TransportAddr(s1), TransportAddr(s3));
  EXPECT_EQ(s1.to_string(), "[fe80::1%3]:7");
  EXPECT_EQ(SocketAddr::parse("[fe80::1%3]:7"), s1);
  EXPECT_EQ(SocketAddr::parse("[::1]:7")->to_string(), "[::1]:7");
  // IPv4 and the IPv4-mapped IPv6 form differ.
  EXPECT_NE(TransportAddr(*SocketAddr::parse("1.2.3.4:5")),
            TransportAddr(*SocketAddr::parse("[::ffff:1.2.3.4]:5")));

  EXPECT_EQ(relay.debug(), "Relay(https://relay.example/)");
  EXPECT_EQ(v4.debug(), "Ip(255.255.255.255:65535)");
  EXPECT_EQ(custom.debug(), "Custom(CustomAddr { id: 1, data: [] })");
}

TEST(TransportAddrs, SocketAddrParseRejects) {
  for (const char* bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "01.2.3.4:5", "1.2.3:5", "[::1]",
                          "::1:5", "[::1%x]:5", "[::1]:+5", "host:5", "1.2.3.4:5 "}) {
    EXPECT_FALSE(SocketAddr::parse(bad)) << bad;
  }
}

TEST(RelayUrls, ParseNormalisesAndComparesByText) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: rejected
    const char* host;
  };
  const Case cases[] = {
      {"https://relay.example", "https://relay.example/", "relay.example"},
      {"HTTPS://Relay.Example:443/x?y#z", "https://relay.example/x?y#z", "relay.example"},
      {"https://relay.example:8443/", "https://relay.example:8443/", "relay.example"},
      {"http://1.2.3.4:80", "http://1.2.3.4/", "1.2.3.4"},
      {"https://[0:0::1]:7/", "https://[::1]:7/", "[::1]"},
      {"  https://relay.example/  ", "https://relay.example/", "relay.example"},
      {"https://", nullptr, nullptr},
      {"relay.example", nullptr, nullptr},
      {"https://relay example/", nullptr, nullptr},
      {"https://relay.example:99999/", nullptr, nullptr},
      {"https://[zz]/", nullptr, nullptr},
      {"", nullptr, nullptr},
      // A web URL needs no slashes after the scheme, but it needs a host.
      {"http:relay.example", "http://relay.example/", "relay.example"},
      {"http::R7@relay.example/#:", "http://:R7@relay.example/#:", "relay.example"},
      {"https://user@/", nullptr, nullptr},
      {"https://:8443/", nullptr, nullptr},
      {"https://a]b/", nullptr, nullptr},
      {"https://a(b~c,d/", "https://a(b~c,d/", "a(b~c,d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto u = RelayUrl::parse(c.in);
    ASSERT_EQ(u.has_value(), c.out != nullptr);
    if (!u) continue;
    EXPECT_EQ(u->str(), c.out);
    EXPECT_EQ(u->host(), c.host);
    EXPECT_EQ(RelayUrl::parse(u->str())->str(), u->str());
  }
  const auto a = *RelayUrl::parse("https://a.example/");
  const auto a2 = *RelayUrl::parse("https://a.example/");
  const auto b = *RelayUrl::parse("https://a.example/b");
  EXPECT_EQ(a, a2);
  EXPECT_FALSE(a.same_object(a2));
  EXPECT_LT(a, b) << "a prefix sorts first";
  EXPECT_EQ(a.debug(), "RelayUrl(\"https://a.example/\")");
  EXPECT_EQ(std::hash<RelayUrl>{}(a), std::hash<RelayUrl>{}(a2));
}

TEST(RelayUrls, LengthCapHoldsForTheNormalisedText) {
  // Normalising adds "//" and a "/" path, or drops a default port, so text at
  // the cap can grow past it or shrink below it. Whatever is accepted must
  // parse again from its own text.
  const std::string host(4080, 'a');
  struct Case {
    std::string in;
    bool accepted;
  };
  const Case cases[] = {
      {"http:" + host + std::string(11, 'b'), false},             // 4096 in, 4099 out
      {"http:" + host + std::string(11, 'b') + "/", false},       // 4097 in
      {"http://" + host + std::string(9, 'b'), false},            // 4096 in, 4097 out
      {"http://" + host + std::string(8, 'b') + "/", true},       // 4096 in and out
      {"https://" + host + std::string(3, 'b') + ":443/", true},  // 4096 in, 4092 out
      {"foo:" + std::string(4092, 'x'), true},
      {"foo:" + std::string(4093, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    const auto u = RelayUrl::parse(c.in);
    ASSERT_EQ(u.has_value(), c.accepted);
    if (!u) continue;
    EXPECT_LE(u->str().size(), 4096u);
    const auto again = RelayUrl::parse(u->str());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->str(), u->str());
  }
}

TEST(EndpointDataRules, CollectAddrsKeepsFirstOccurrences) {
  const TransportAddr a = *SocketAddr::parse("1.1.1.1:1");
  const TransportAddr b = *RelayUrl::parse("https://b.example/");
  const TransportAddr c = CustomAddr(3, bytes(2, 3));
  EXPECT_EQ(EndpointData::collect_addrs({a, b, a, c, b}), (std::vector<TransportAddr>{a, b, c}));
}

TEST(EndpointDataRules, AddrFilter) {
  const TransportAddr ip1 = *SocketAddr::parse("1.1.1.1:1");
  const TransportAddr ip2 = *SocketAddr::parse("[::2]:2");
  const TransportAddr relay = *RelayUrl::parse("https://b.example/");
  const EndpointData data{{ip1, relay, ip2}, UserData::make("u")};

  EXPECT_FALSE(AddrFilter().apply(data)) << "no function: unchanged";
  EXPECT_EQ(AddrFilter().debug(), "identity");
  const AddrFilter nothing([](const EndpointData&) { return std::optional<std::vector<TransportAddr>>(); });
  EXPECT_FALSE(nothing.apply(data)) << "a filter that returns nothing leaves the data";
  EXPECT_EQ(nothing.debug(), "AddrFilter { .. }");
  const AddrFilter repeats([&](const EndpointData&) {
    return std::optional<std::vector<TransportAddr>>(std::vector<TransportAddr>{ip2, ip2, ip1});
  });
  const auto out = repeats.apply(data);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->addrs, (std::vector<TransportAddr>{ip2, ip1}));
  EXPECT_EQ(out->user_data, data.user_data);

  const auto relay_only = AddrFilter::relay_only().apply(data);
  ASSERT_TRUE(relay_only);
  EXPECT_EQ(relay_only->addrs, (std::vector<TransportAddr>{relay}));
  const auto none = AddrFilter::relay_only().apply(EndpointData{{ip1, ip2}, UserData::make("u")});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->addrs.empty());
  EXPECT_EQ(none->user_data->str(), "u");

  EXPECT_EQ(data.debug(),
            "EndpointData { addrs: [Ip(1.1.1.1:1), Relay(https://b.example/), Ip([::2]:2)], user_data: "
            "Some(UserData(\"u\")) }");
}

TEST(EndpointDataRules, UserDataLimit) {
  EXPECT_TRUE(UserData::make(std::string(245, 'x')));
  EXPECT_FALSE(UserData::make(std::string(246, 'x')));
  EXPECT_FALSE(UserData::make(std::string("\xff")));
  EXPECT_TRUE(UserData::make("h\xc3\xa9llo"));
}

}  // namespace
}  // namespace pellok_base
