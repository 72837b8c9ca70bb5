// Folding probe results into a report, the latency tables, the preferred-relay choice against
// the recent history, the completeness rule and the probe plan.
#include <gtest/gtest.h>

#include "pellok/probe_plan.hpp"
#include "report_history.hpp"

namespace pellok {
namespace {

using namespace std::chrono_literals;

// For literals that parse only, as the result is dereferenced directly.
RelayUrl url(const char* text) {
  return *RelayUrl::parse(text);
}

SocketAddr addr(const char* text) {
  return *SocketAddr::parse(text);
}

// The protocol and the observed address are independent here, so a test can pair an IPv4 probe
// with an IPv6 address.
ProbeReport qad(ProbeProto proto, const char* relay, const char* observed, std::chrono::nanoseconds latency) {
  return ProbeReport::qad(proto, QadProbeReport{url(relay), addr(observed), latency});
}

ProbeReport https(const char* relay, std::chrono::nanoseconds latency) {
  return ProbeReport::https(HttpsProbeReport{url(relay), latency});
}

// The flag has three states: unset until there are two results to compare, false while they agree,
// true once any differs. A port alone makes the difference, as 4001 against 4000 does here.
TEST(ReportUpdateTest, MappingVariesOnlyWhenTwoResultsDisagree) {
  Report report;
  report.update(qad(ProbeProto::QadIpv4, "https://a.example/", "203.0.113.1:4000", 10ms));
  EXPECT_TRUE(report.udp_v4);
  EXPECT_EQ(report.global_v4, addr("203.0.113.1:4000"));
  EXPECT_EQ(report.mapping_varies_by_dest_ipv4, std::nullopt);

  report.update(qad(ProbeProto::QadIpv4, "https://b.example/", "203.0.113.1:4000", 12ms));
  EXPECT_EQ(report.mapping_varies_by_dest_ipv4, false);
  report.update(qad(ProbeProto::QadIpv4, "https://c.example/", "203.0.113.1:4001", 14ms));
  EXPECT_EQ(report.mapping_varies_by_dest_ipv4, true);
  report.update(qad(ProbeProto::QadIpv4, "https://d.example/", "203.0.113.1:4000", 16ms));
  // The fourth result agrees with the first again, but true is final within a report: one
  // disagreement proves that the mapping varies.
  EXPECT_EQ(report.mapping_varies_by_dest_ipv4, true);
  EXPECT_EQ(report.global_v4, addr("203.0.113.1:4000"));  // the first result's address stays
  EXPECT_FALSE(report.udp_v6);
  // All four relays have their latency recorded, whatever their results did to the mapping flag.
  EXPECT_EQ(report.relay_latency.ipv4.size(), 4U);
}

// The probe's protocol picks the latency table, but an observed address of the wrong family must
// not count as proof that UDP works there or become the global address. Hence 10ms lands in the
// ipv4 table while `udp_v4` stays false.
TEST(ReportUpdateTest, AResultOfTheOtherFamilyOnlyRecordsItsLatency) {
  Report report;
  report.update(qad(ProbeProto::QadIpv4, "https://a.example/", "[2001:db8::1]:4000", 10ms));
  report.update(qad(ProbeProto::QadIpv6, "https://a.example/", "203.0.113.1:4000", 11ms));
  report.update(https("https://a.example/", 30ms));
  EXPECT_FALSE(report.udp_v4);
  EXPECT_FALSE(report.udp_v6);
  EXPECT_EQ(report.global_v4, std::nullopt);
  EXPECT_EQ(report.global_v6, std::nullopt);
  EXPECT_EQ(report.relay_latency.ipv4.at(url("https://a.example/")), 10ms);
  EXPECT_EQ(report.relay_latency.ipv6.at(url("https://a.example/")), 11ms);
  EXPECT_EQ(report.relay_latency.https.at(url("https://a.example/")), 30ms);
}

// Updates and merges both keep the minimum, so the order in which results arrive does not matter.
TEST(RelayLatenciesTest, KeepsTheSmallestPerTableAndAcrossTables) {
  RelayLatencies l;
  const auto a = url("https://a.example/");
  l.update_relay(a, 40ms, ProbeProto::Https);
  l.update_relay(a, 30ms, ProbeProto::Https);
  l.update_relay(a, 50ms, ProbeProto::Https);
  EXPECT_EQ(l.https.at(a), 30ms);
  l.update_relay(a, 25ms, ProbeProto::QadIpv6);
  // The smallest across tables: 30ms over https against 25ms over IPv6.
  EXPECT_EQ(l.get(a), 25ms);
  EXPECT_EQ(l.get(url("https://b.example/")), std::nullopt);

  RelayLatencies other;
  other.update_relay(a, 20ms, ProbeProto::QadIpv4);
  other.update_relay(a, 35ms, ProbeProto::Https);
  // The merge adds the missing ipv4 entry of 20ms and keeps 30ms for https, since the other side's
  // 35ms is slower.
  l.merge(other);
  EXPECT_EQ(l.ipv4.at(a), 20ms);
  EXPECT_EQ(l.https.at(a), 30ms);
  // https first, then ipv4, then ipv6.
  const auto all = l.iter();
  ASSERT_EQ(all.size(), 3U);
  EXPECT_EQ(all[0].second, 30ms);
  EXPECT_EQ(all[1].second, 20ms);
  EXPECT_EQ(all[2].second, 25ms);
}

// Uses https results alone, so these reports carry latencies but no addresses or mapping flags.
Report with_latencies(std::initializer_list<std::pair<const char*, std::chrono::nanoseconds>> https_latencies) {
  Report r;
  for (const auto& [relay, latency] : https_latencies) r.update(https(relay, latency));
  return r;
}

// Two thirds of 30ms is 20ms, and the bound is inclusive: at 21ms the previous relay stays, at
// 20ms the new one takes over. This keeps the choice from flapping between relays of similar
// speed.
TEST(ReportHistoryTest, ANewRelayNeedsTwoThirdsOfThePreviousLatency) {
  struct Case {
    std::chrono::milliseconds challenger;
    const char* preferred;
  };
  const Case cases[] = {{21ms, "https://a.example/"}, {20ms, "https://b.example/"}, {5ms, "https://b.example/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenger.count());
    // A new history per case, or the choice made in one case would be the previous relay of the
    // next.
    ReportHistory history;
    const auto t0 = runtime::Instant{} + 1000s;
    const auto first = history.finish(with_latencies({{"https://a.example/", 30ms}}), t0);
    EXPECT_EQ(first.preferred_relay, url("https://a.example/"));
    // An incremental report: the previous choice may hold on.
    const auto next =
        history.finish(with_latencies({{"https://a.example/", 30ms}, {"https://b.example/", c.challenger}}), t0 + 400s);
    // The second report comes 400s after the first, beyond the five minutes for which old
    // latencies count, so only the previous choice carries over and not its measurement.
    EXPECT_EQ(next.preferred_relay, url(c.preferred));
  }
}

// At 29ms the new relay is far from the 20ms it would need to displace a measured 30ms. It wins
// because the previous relay has no latency in this report, so a relay that stopped answering
// can't hold on.
TEST(ReportHistoryTest, ThePreviousRelayHoldsOnlyWhileItIsMeasured) {
  ReportHistory history;
  const auto t0 = runtime::Instant{} + 1000s;
  history.finish(with_latencies({{"https://a.example/", 30ms}}), t0);
  const auto next = history.finish(with_latencies({{"https://b.example/", 29ms}}), t0 + 400s);
  EXPECT_EQ(next.preferred_relay, url("https://b.example/"));
}

// Each relay is judged by its best latency in the reports still kept. At 300s that gives a 5ms
// against 20ms for b, though the current report alone favours b. At 301s the 5ms has expired,
// leaving a at 50ms and b at 20ms.
TEST(ReportHistoryTest, RecentReportsLendTheirLatenciesForFiveMinutes) {
  ReportHistory history;
  const auto t0 = runtime::Instant{} + 1000s;
  history.finish(with_latencies({{"https://a.example/", 5ms}}), t0);
  history.forget_last();  // a full report: no stickiness, only the history
  // 300 s is not yet too old: a's 5 ms still counts.
  auto r = history.finish(with_latencies({{"https://a.example/", 50ms}, {"https://b.example/", 20ms}}), t0 + 300s);
  EXPECT_EQ(r.preferred_relay, url("https://a.example/"));
  // Still two, so `forget_last` drops only the previous choice and leaves the stored reports in
  // place.
  EXPECT_EQ(history.size(), 2U);
  history.forget_last();
  // At 301 s the first report is gone; the second (a: 50 ms, b: 20 ms) still counts.
  r = history.finish(with_latencies({{"https://a.example/", 60ms}, {"https://b.example/", 40ms}}), t0 + 301s);
  EXPECT_EQ(r.preferred_relay, url("https://b.example/"));
  EXPECT_EQ(history.size(), 2U);
  history.forget_last();
  // Stored reports only improve the latency of relays measured now. They don't bring in relays by
  // themselves, so an empty report has no preferred relay.
  r = history.finish(Report{}, t0 + 302s);
  EXPECT_EQ(r.preferred_relay, std::nullopt);  // nothing measured now, nothing to choose
}

// Only a flag that is unset is filled in. The IPv4 flag is carried over as true, while the IPv6
// flag keeps its new true over the older false.
TEST(ReportHistoryTest, AbsentMappingFlagsComeFromTheLastReport) {
  ReportHistory history;
  const auto t0 = runtime::Instant{} + 1000s;
  Report first;
  first.mapping_varies_by_dest_ipv4 = true;
  first.mapping_varies_by_dest_ipv6 = false;
  history.finish(first, t0);
  Report second;
  second.mapping_varies_by_dest_ipv6 = true;
  const auto r = history.finish(second, t0 + 1s);
  EXPECT_EQ(r.mapping_varies_by_dest_ipv4, true);
  EXPECT_EQ(r.mapping_varies_by_dest_ipv6, true);
  ASSERT_TRUE(history.last());
  // What is remembered is the report after filling in, so a carried flag can be passed on again to
  // the next one.
  EXPECT_EQ(*history.last(), r);
}

// Counts stand for distinct relays. An incremental run needs one result for each available family.
// A full run needs three in all when both families are available, with each represented, or two
// when there is just one. Https latencies from every relay complete a run by themselves.
TEST(ReportCompleteTest, ByRunKindAndFamilies) {
  struct Case {
    const char* what;
    int v4, v6, https;
    bool full, has_v4, has_v6;
    bool complete;
  };
  const Case cases[] = {
      {"incremental, both, one each", 1, 1, 0, false, true, true, true},
      {"incremental, both, v4 only", 2, 0, 0, false, true, true, false},
      {"incremental, v4 available", 1, 0, 0, false, true, false, true},
      {"incremental, v6 available", 0, 1, 0, false, false, true, true},
      {"full, both, 2+1", 2, 1, 0, true, true, true, true},
      {"full, both, 1+2", 1, 2, 0, true, true, true, true},
      {"full, both, 1+1", 1, 1, 0, true, true, true, false},
      {"full, v4 available, 1", 1, 0, 0, true, true, false, false},
      {"full, v4 available, 2", 2, 0, 0, true, true, false, true},
      {"neither family", 3, 3, 0, false, false, false, false},
      {"https of every relay", 0, 0, 3, true, true, true, true},
      {"https of some relays", 0, 0, 2, true, true, true, false},
  };
  const char* relays[] = {"https://a.example/", "https://b.example/", "https://c.example/"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Report r;
    // The index picks a different relay each time, since a repeated one would only update its
    // entry in the table. Counts above three would run past the array.
    for (int i = 0; i < c.v4; ++i) r.relay_latency.update_relay(url(relays[i]), 1ms, ProbeProto::QadIpv4);
    for (int i = 0; i < c.v6; ++i) r.relay_latency.update_relay(url(relays[i]), 1ms, ProbeProto::QadIpv6);
    for (int i = 0; i < c.https; ++i) r.relay_latency.update_relay(url(relays[i]), 1ms, ProbeProto::Https);
    // The final 3 is the number of relays, which the https rule compares with: three results are
    // enough and two are not.
    EXPECT_EQ(report_complete(r, c.full, c.has_v4, c.has_v6, 3), c.complete);
  }
}

// The relays are given as b, a and expected as a, b, so the plan's order does not depend on how
// the map was filled.
TEST(ProbePlanTest, ThreeHttpsProbesPerRelayInUrlOrder) {
  const RelayMap relays({pellok_relay::RelayConfig::from_url(url("https://b.example/")),
                         pellok_relay::RelayConfig::from_url(url("https://a.example/"))});
  const auto plan = ProbePlan::create(relays, ProbeKinds{.qad_ipv4 = true, .qad_ipv6 = true, .https = true});
  // Two sets, one per relay, though all three kinds are asked for: the other two kinds add nothing
  // to the plan.
  ASSERT_EQ(plan.sets().size(), 2U);
  const char* order[] = {"https://a.example/", "https://b.example/"};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& set = plan.sets()[i];
    EXPECT_EQ(set.proto, ProbeProto::Https);
    ASSERT_EQ(set.probes.size(), 3U);
    // The delays grow by 100ms from 200ms and are the same for each relay, so the relays are
    // probed side by side and not one after another.
    EXPECT_EQ(set.probes[0].delay, 200ms);
    EXPECT_EQ(set.probes[1].delay, 300ms);
    EXPECT_EQ(set.probes[2].delay, 400ms);
    for (const auto& p : set.probes) EXPECT_EQ(p.relay->url, url(order[i]));
  }
}

TEST(ProbePlanTest, NothingWithoutHttpsOrRelays) {
  const RelayMap relays({pellok_relay::RelayConfig::from_url(url("https://a.example/"))});
  // Asking only for the two other kinds gives an empty plan, so a caller must not take an empty
  // plan to mean that there are no relays.
  EXPECT_TRUE(ProbePlan::create(relays, ProbeKinds{.qad_ipv4 = true, .qad_ipv6 = true, .https = false}).empty());
  EXPECT_TRUE(ProbePlan::create(RelayMap{}, ProbeKinds{.https = true}).empty());
}

}  // namespace
}  // namespace pellok
