// The biased-RTT path selector: ranking by class, then RTT plus bias; the 5 ms margin;
// saturation; ties.

#include "pellok/path_selector.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace pellok {
namespace {

using namespace std::chrono_literals;

// Feeds candidate lists to the path selector and compares its choice with the expected one. A
// choice is either an address to switch to or nothing, which means leave things as they are. One
// table runs against a selector with a bias for each of three transport kinds; the other tests
// push the bias arithmetic to the ends of its 128-bit range and check the bias table and its
// printed form.
TransportAddr v4(std::uint8_t last) { return TransportAddr(SocketAddr::v4({10, 0, 0, last}, 7)); }
TransportAddr v6(std::uint8_t last) {
  std::array<std::uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
  b[15] = last;
  return TransportAddr(SocketAddr::v6(b, 7));
}
// The key comes from fixed bytes, so two calls give equal addresses; a case can then name the
// relay both as candidate and as current path.
TransportAddr relay() {
  std::array<std::uint8_t, 32> s{};
  s[0] = 9;
  return TransportAddr(*RelayUrl::parse("https://relay.test/"), SecretKey::from_bytes(s).public_key());
}

constexpr Nanos128 kMax = std::numeric_limits<Nanos128>::max();

// Biases are in nanoseconds, so IPv6 gets a head start of 3 ms. The relay is a backup and is
// ranked after the primary kinds whatever its RTT.
BiasedRttPathSelector standard() {
  BiasedRttPathSelector s;
  s.set_bias(TransportKind::ip_v4(), {TransportType::Primary, 0});
  s.set_bias(TransportKind::ip_v6(), {TransportType::Primary, -3'000'000});
  s.set_bias(TransportKind::relay(), {TransportType::Backup, 0});
  return s;
}

TEST(BiasedRttPathSelector, Table) {
  struct Case {
    const char* what;
    std::vector<PathCandidate> candidates;
    std::optional<TransportAddr> current;
    // Empty both when the current path should stay and when no candidate can be ranked.
    std::optional<TransportAddr> expected;
  };
  // The margin protects only a current path of the same class: at 25 ms against 20 ms it is lost,
  // one nanosecond less keeps it, and a relay at 5 ms yields at once to a direct path at 300 ms.
  // In the last case the current path is listed at 40 ms and 22 ms; 22 is below 20 + 5, so it
  // stays, whereas judging it by the 40 ms copy would force a switch.
  const std::vector<Case> cases = {
      {"IPv6 biased 19 ms ranks first; IPv4 20 ms current stays (19 + 5 > 20)",
       {{v4(1), 20ms}, {v6(1), 22ms}}, v4(1), std::nullopt},
      {"the same without a current path picks IPv6", {{v4(1), 20ms}, {v6(1), 22ms}}, std::nullopt, v6(1)},
      {"IPv6 at 30 ms (27 biased): IPv4 is best", {{v4(1), 20ms}, {v6(1), 30ms}}, std::nullopt, v4(1)},
      {"primary before backup whatever the RTTs", {{relay(), 5ms}, {v4(1), 300ms}}, std::nullopt, v4(1)},
      {"current relay, a direct path appears: switch at once", {{relay(), 5ms}, {v4(1), 300ms}}, relay(), v4(1)},
      {"current exactly best + 5 ms: switch", {{v4(1), 25ms}, {v4(2), 20ms}}, v4(1), v4(2)},
      {"current best + 4.999999 ms: keep", {{v4(1), 24'999'999ns}, {v4(2), 20ms}}, v4(1), std::nullopt},
      {"the best is the current path", {{v4(1), 10ms}, {v4(2), 20ms}}, v4(1), std::nullopt},
      {"current not among the candidates", {{v4(1), 10ms}}, v4(9), v4(1)},
      {"no statistics at all", {{v4(1), std::nullopt}, {relay(), std::nullopt}}, v4(1), std::nullopt},
      {"a path without statistics is skipped", {{v4(1), std::nullopt}, {v4(2), 50ms}}, std::nullopt, v4(2)},
      {"equal candidates: the first yielded", {{v4(2), 10ms}, {v4(1), 10ms}}, std::nullopt, v4(2)},
      {"a current path on two connections ranks by its better copy",
       {{v4(1), 40ms}, {v4(2), 20ms}, {v4(1), 22ms}}, v4(1), std::nullopt},
  };
  const auto selector = standard();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(selector.select(c.candidates, c.current), c.expected);
  }
}

TEST(BiasedRttPathSelector, HugeBiasesSaturateInsteadOfWrapping) {
  BiasedRttPathSelector s;
  s.set_bias(TransportKind::ip_v6(), {TransportType::Primary, kMax});
  const std::vector<PathCandidate> both = {{v6(1), 10'000s}, {v4(1), 900s}};
  EXPECT_EQ(s.select(both, std::nullopt), v4(1));  // a wrapped sum would rank the IPv6 path first
  EXPECT_EQ(biased_rtt(10'000s, kMax), kMax);
  // The sum lands exactly on the maximum. The next check ends one below it, which shows that
  // values just under the limit are not clamped.
  EXPECT_EQ(biased_rtt(1ns, kMax - 1), kMax);
  EXPECT_EQ(biased_rtt(1ns, kMax - 2), kMax - 1);
  EXPECT_EQ(biased_rtt(5ms, std::numeric_limits<Nanos128>::min()), std::numeric_limits<Nanos128>::min() + 5'000'000);
  // Saturated current against a saturated best of another path: no wrap in best + 5 ms either.
  const std::vector<PathCandidate> saturated = {{v6(1), 10s}, {v6(2), 20s}};
  // Both sums saturate to the same maximum, so the tie goes to the first candidate, v6(1). Best
  // plus 5 ms saturates as well, and the current path's maximum is not below it, so the selector
  // switches.
  EXPECT_EQ(s.select(saturated, v6(2)), v6(1));
}

TEST(BiasedRttPathSelector, BiasTableAndTexts) {
  BiasedRttPathSelector s;
  // set_bias returns the bias it replaced, or nothing for a kind that had none.
  EXPECT_EQ(s.set_bias(TransportKind::custom(7), {TransportType::Backup, 5}), std::nullopt);
  EXPECT_EQ(s.set_bias(TransportKind::custom(7), {TransportType::Primary, -1}),
            (TransportBias{TransportType::Backup, 5}));
  EXPECT_EQ(s.bias(TransportKind::custom(8)), TransportBias{});  // kinds differ by id
  s.set_bias(TransportKind::ip_v6(), {TransportType::Primary, -3'000'000});
  // The kinds print in their own order, not in the order they were set: Custom(7) was set first
  // but comes last.
  EXPECT_EQ(s.debug(),
            "BiasedRttPathSelector { biases: {IpV6: TransportBias { transport_type: Primary, rtt_bias: -3000000 }, "
            "Custom(7): TransportBias { transport_type: Primary, rtt_bias: -1 }} }");
  // The minimum has no positive counterpart in its type, so a conversion that negates first would
  // overflow.
  EXPECT_EQ(to_decimal(std::numeric_limits<Nanos128>::min()), "-170141183460469231731687303715884105728");
  EXPECT_EQ(TransportKind::of(relay()), TransportKind::relay());
  // The kind keeps only the id of a custom address and drops its data.
  EXPECT_EQ(TransportKind::of(TransportAddr(CustomAddr(3, std::vector<std::uint8_t>{1}))), TransportKind::custom(3));
}

}  // namespace
}  // namespace pellok
