/*
 * Checks how a relay map orders, replaces, shares and prints its configurations, and how a bounded
 * key cache validates, stores and evicts public keys. The cache tests build real public keys from
 * small seeds, since only bytes that pass validation are stored.
 */
#include <gtest/gtest.h>

#include "pellok_relay/relay_map.hpp"

namespace pellok_relay {
namespace {

// Dereferences without a check, so pass only literals that parse.
RelayUrl url(const char* s) {
  return *RelayUrl::parse(s);
}

std::array<std::uint8_t, 32> valid_id(std::uint8_t n) {
  // Seeds give keys that are always curve points.
  std::array<std::uint8_t, 32> seed{};
  seed[0] = n;
  seed[1] = static_cast<std::uint8_t>(n >> 8);
  return pellok_base::SecretKey::from_bytes(seed).public_key().bytes();
}

TEST(RelayMaps, OrderReplacementAndLookups) {
  const RelayMap empty;
  EXPECT_TRUE(empty.is_empty());
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_TRUE(empty.relays().empty());

  RelayConfig c = RelayConfig::from_url(url("https://c.example/"));
  RelayConfig a = RelayConfig::from_url(url("https://a.example/"));
  RelayConfig b{url("https://b.example/"), std::nullopt, std::string("abc")};
  // Same URL as a but another QUIC port, so the four inputs make three entries and the test can
  // tell which one was kept.
  RelayConfig a_later{url("https://a.example/"), RelayQuicConfig{9}, std::nullopt};
  const RelayMap map({c, a, b, a_later});
  EXPECT_EQ(map.len(), 3u);
  const auto relays = map.relays();
  ASSERT_EQ(relays.size(), 3u);
  EXPECT_EQ(relays[0]->url.str(), "https://a.example/");
  EXPECT_EQ(relays[1]->url.str(), "https://b.example/");
  EXPECT_EQ(relays[2]->url.str(), "https://c.example/");
  EXPECT_EQ(*relays[0], a_later) << "the later configuration stays";
  EXPECT_EQ(map.get(url("https://b.example/"))->auth_token, "abc");
  EXPECT_EQ(map.get(url("https://d.example/")), nullptr);
  EXPECT_EQ(c.quic->port, 7842);

  const RelayMap copy = map;
  // Compares what get() returns, not the configurations behind it, so equal but separate entries
  // would fail.
  EXPECT_EQ(copy.get(url("https://c.example/")), map.get(url("https://c.example/")))
      << "copies share one map";
}

TEST(RelayMaps, DebugFormRedactsTheToken) {
  const RelayConfig b{url("https://b.example/"), RelayQuicConfig{7842}, std::string("very-secret-token")};
  const auto text = b.debug();
  EXPECT_EQ(text.find("very-secret-token"), std::string::npos);
  // Matching the whole text also shows that a token is reported as present while its value is
  // hidden.
  EXPECT_EQ(
      text,
      "RelayConfig { url: RelayUrl(\"https://b.example/\"), quic: Some(RelayQuicConfig { port: 7842 }), "
      "auth_token: Some(<redacted>) }");
  EXPECT_EQ(RelayMap({b}).debug().find("very-secret-token"), std::string::npos);
}

TEST(KeyCaches, EvictsTheLeastRecentlyUsed) {
  KeyCache cache(128);
  for (int i = 0; i < 128; ++i)
    ASSERT_TRUE(KeyCache::get_or_validate(&cache, valid_id(static_cast<std::uint8_t>(i))));
  EXPECT_EQ(cache.len(), 128u);
  // Touch the oldest entry, then add a 129th: the second oldest goes.
  ASSERT_TRUE(KeyCache::get_or_validate(&cache, valid_id(0)));
  // valid_id() sets only seed bytes 0 and 1, so a seed with byte 2 set cannot repeat one of the
  // 128 keys already stored.
  std::array<std::uint8_t, 32> seed{};
  seed[2] = 1;
  const auto extra = pellok_base::SecretKey::from_bytes(seed).public_key().bytes();
  ASSERT_TRUE(KeyCache::get_or_validate(&cache, extra));
  EXPECT_EQ(cache.len(), 128u);
  // Looking up key 0 again made it the newest, which left key 1 as the oldest when the cache
  // overflowed.
  EXPECT_TRUE(cache.contains(valid_id(0)));
  EXPECT_FALSE(cache.contains(valid_id(1)));
  EXPECT_TRUE(cache.contains(extra));
}

TEST(KeyCaches, InvalidBytesNeverEnter) {
  KeyCache cache(4);
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point[0] = 2;
  // Repeating the call shows that a rejected key is not remembered and accepted on a later lookup.
  for (int i = 0; i < 3; ++i) {
    const auto r = KeyCache::get_or_validate(&cache, not_a_point);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "data is not a valid public key");
  }
  EXPECT_EQ(cache.len(), 0u);
  // Without a cache the bytes are still validated; the result is just not stored.
  EXPECT_FALSE(KeyCache::get_or_validate(nullptr, not_a_point));
  EXPECT_TRUE(KeyCache::get_or_validate(nullptr, valid_id(3)));
}

}  // namespace
}  // namespace pellok_relay
