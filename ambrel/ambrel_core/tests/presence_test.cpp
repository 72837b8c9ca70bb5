#include <gtest/gtest.h>

#include "presence.hpp"

namespace ambrel_core::presence {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000'000;
constexpr std::uint64_t kSecond = 1'000'000;

TEST(PresenceTest, FreshnessWindow) {
  const struct {
    std::int64_t offset_seconds;
    bool relay;
    bool online;
  } cases[] = {
      {0, true, true},    {-660, true, true}, {660, true, true},  {-661, true, false},
      {661, true, false}, {0, false, false},  {-1, false, false},
  };
  for (const auto& c : cases) {
    Record r{static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) +
                                        c.offset_seconds * static_cast<std::int64_t>(kSecond)),
             c.relay ? std::optional<std::string>("https://relay.example/") : std::nullopt};
    EXPECT_EQ(is_online(r, kNow), c.online) << c.offset_seconds << " " << c.relay;
  }
  // One microsecond past 660 seconds is gone.
  EXPECT_FALSE(is_online(Record{kNow - 660 * kSecond - 1, "https://r/"}, kNow));
  // A clock before 1970 reads as 0.
  EXPECT_TRUE(is_online(Record{100, "https://r/"}, 0));
}

TEST(PresenceTest, RelayHintsFollowTheLastObservation) {
  Key host{};
  host.fill(0x42);
  EXPECT_FALSE(relay_hint(host));
  EXPECT_TRUE(observe(host, Record{kNow, "https://a/"}, kNow));
  EXPECT_EQ(relay_hint(host), "https://a/");
  EXPECT_TRUE(observe(host, Record{kNow, "https://b/"}, kNow));
  EXPECT_EQ(relay_hint(host), "https://b/");
  // A leaving record (no relay) removes the entry; so does a stale one.
  EXPECT_FALSE(observe(host, Record{kNow, std::nullopt}, kNow));
  EXPECT_FALSE(relay_hint(host));
  EXPECT_TRUE(observe(host, Record{kNow, "https://a/"}, kNow));
  EXPECT_FALSE(observe(host, Record{kNow - 661 * kSecond, "https://a/"}, kNow));
  EXPECT_FALSE(relay_hint(host));
  // A fetch that failed or found nothing reads as not online and keeps the entry.
  EXPECT_TRUE(observe(host, Record{kNow, "https://a/"}, kNow));
  EXPECT_FALSE(observe(host, std::nullopt, kNow));
  EXPECT_EQ(relay_hint(host), "https://a/");
}

}  // namespace
}  // namespace ambrel_core::presence
