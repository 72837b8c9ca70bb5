#include <gtest/gtest.h>

#include <string>

#include "pellok_base/relay_url.hpp"

namespace pellok_base {
namespace {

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
      // Each special scheme drops its own default port and no other's.
      {"wss://relay.example:443", "wss://relay.example/", "relay.example"},
      {"ws://relay.example:443", "ws://relay.example:443/", "relay.example"},
      {"ftp://relay.example:21/", "ftp://relay.example/", "relay.example"},
      {"FILE:///Relay", "file:///Relay", ""},
      {"http:\\\\relay.example\\a?b\\c", "http://relay.example/a?b\\c", "relay.example"},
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

}  // namespace
}  // namespace pellok_base
