// Timed, dual-family and staggered lookups on the manual clock, over a scripted resolver.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>
#include <memory>
#include <vector>

#include "coroutine_harness/coroutine_harness.hpp"
#include "pellok_dns/dns_resolver.hpp"
#include "pellok_dns/engine_error.hpp"
#include "pellok_dns/stagger.hpp"
#include "runtime/time.hpp"

namespace pellok_dns {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;
using coroutine_harness::start;

diagnostics::Error lookup_error(DnsLookupErrc e) {
  return diagnostics::Error(e);
}

// A resolver whose answers a test scripts: each call is recorded with the time it was made,
// then answered by the script for its family.
class ScriptedResolver final : public Resolver {
 public:
  struct Call {
    std::string host;
    char family;  // '4', '6' or 't'
    runtime::Instant at;
  };
  using V4Script = std::function<runtime::Awaitable<diagnostics::Result<V4List>>(int call)>;
  using V6Script = std::function<runtime::Awaitable<diagnostics::Result<V6List>>(int call)>;

  explicit ScriptedResolver(std::shared_ptr<std::vector<Call>> calls) : calls_(std::move(calls)) {}

  // The scripts a test relies on must be set before the lookup or reset that uses them: calling an
  // empty std::function throws.
  V4Script v4;
  V6Script v6;
  std::function<std::shared_ptr<const Resolver>()> on_reset;

  std::string debug() const override { return "ScriptedResolver"; }
  runtime::Awaitable<diagnostics::Result<V4List>> lookup_ipv4(std::string host) const override {
    // This is a plain function and not a coroutine, so the call is recorded when it is made,
    // before the returned awaitable runs.
    calls_->push_back({host, '4', runtime::current_clock().now()});
    // The call was recorded just above and counts itself, so a script sees 1 for its first call.
    // The families are numbered separately.
    return v4(count('4'));
  }
  runtime::Awaitable<diagnostics::Result<V6List>> lookup_ipv6(std::string host) const override {
    calls_->push_back({host, '6', runtime::current_clock().now()});
    return v6(count('6'));
  }
  runtime::Awaitable<diagnostics::Result<TxtList>> lookup_txt(std::string host) const override {
    calls_->push_back({host, 't', runtime::current_clock().now()});
    co_return TxtList{};
  }
  void clear_cache() const override {}
  std::shared_ptr<const Resolver> reset() const override { return on_reset(); }

 private:
  int count(char family) const {
    return static_cast<int>(std::count_if(calls_->begin(), calls_->end(), [family](const Call& c) { return c.family == family; }));
  }
  // Shared with the test, which reads the log while the resolver is in use. The lookups are const
  // and can still append, as constness does not pass through the pointer.
  std::shared_ptr<std::vector<Call>> calls_;
};

template <class T>
runtime::Awaitable<diagnostics::Result<T>> answer(diagnostics::Result<T> r) {
  co_return r;
}
template <class T>
runtime::Awaitable<diagnostics::Result<T>> never() {
  // A year is far beyond what the tests advance the clock, so this ends only by being cancelled.
  co_await runtime::sleep(24h * 365);
  co_return diagnostics::Error(DnsLookupErrc::NoResponse);
}
template <class T>
runtime::Awaitable<diagnostics::Result<T>> after(runtime::Duration d, diagnostics::Result<T> r) {
  co_await runtime::sleep(d);
  co_return r;
}

class ResolverTest : public coroutine_harness::RuntimeTest {
 protected:
  // The order of these members matters: the log goes into the scripted resolver, which goes into
  // the resolver under test.
  std::shared_ptr<std::vector<ScriptedResolver::Call>> calls = std::make_shared<std::vector<ScriptedResolver::Call>>();
  std::shared_ptr<ScriptedResolver> scripted = std::make_shared<ScriptedResolver>(calls);
  DnsResolver resolver = DnsResolver::with_resolver(scripted);
  const runtime::Instant t0 = clock_.now();

  // Advances in steps of `step` until `done` holds or `limit` has passed; returns the time taken.
  template <class S>
  runtime::Duration advance_until_done(const S& s, runtime::Duration limit, runtime::Duration step = 1ms) {
    // Lets work that is already due run before the clock moves, so a lookup that needs no time is
    // reported as taking zero.
    run();
    const auto start = clock_.now();
    while (!s.done() && clock_.now() - start < limit) advance(step);
    // The time is a whole number of steps, so a result is exact only where the step divides the
    // expected time. The loop also ends at the limit, with the lookup possibly unfinished.
    return clock_.now() - start;
  }
};

TEST_F(ResolverTest, AReadyAnswerWinsEvenWithAZeroLimit) {
  scripted->v4 = [](int) { return answer<V4List>(V4List{make_address_v4("192.0.2.1")}); };
  // The answer and the zero limit are both due at once; the answer has to win.
  auto s = start(io_, resolver.lookup_ipv4("relay.example", 0s));
  run();
  ASSERT_TRUE(s.done());
  EXPECT_EQ(s.get().value(), V4List{make_address_v4("192.0.2.1")});
}

TEST_F(ResolverTest, ASilentResolverTimesOutAtTheLimit) {
  scripted->v4 = [](int) { return never<V4List>(); };
  auto s = start(io_, resolver.lookup_ipv4("relay.example", 3s));
  // Steps of 10 ms divide 3 s evenly, so the comparison can be exact.
  EXPECT_EQ(advance_until_done(s, 10s, 10ms), 3s);
  const auto e = s.get().error();
  EXPECT_TRUE(e.is(DnsLookupErrc::Timeout));
  EXPECT_EQ(e.to_string(), "Request timed out");
  EXPECT_EQ(e.source(), nullptr);
}

TEST_F(ResolverTest, AReplacedResolverRestartsTheLookupWithAFullLimit) {
  auto replacement_calls = std::make_shared<std::vector<ScriptedResolver::Call>>();
  auto replacement = std::make_shared<ScriptedResolver>(replacement_calls);
  replacement->v4 = [](int) { return never<V4List>(); };
  scripted->v4 = [](int) { return never<V4List>(); };
  scripted->on_reset = [replacement] { return replacement; };
  auto s = start(io_, resolver.lookup_ipv4("relay.example", 3s));
  run();
  // The first resolver must have been asked before the reset, or the test would not show a lookup
  // being restarted.
  ASSERT_EQ(calls->size(), 1U);
  advance(2s);
  resolver.reset();
  run();
  EXPECT_EQ(resolver.resolver(), replacement);
  ASSERT_EQ(replacement_calls->size(), 1U);
  // The replacement was asked at the moment of the reset, not when the first limit would have run
  // out.
  EXPECT_EQ(replacement_calls->front().at - t0, 2s);
  EXPECT_EQ(advance_until_done(s, 10s, 10ms), 3s);  // 5 s after the start
  EXPECT_TRUE(s.get().error().is(DnsLookupErrc::Timeout));
}

TEST_F(ResolverTest, ResetsCannotHoldALookupBeyondTwiceItsLimit) {
  scripted->v4 = [](int) { return never<V4List>(); };
  // Hands back the same resolver, so each reset in the loop restarts the lookup without changing
  // what it gets.
  scripted->on_reset = [this] { return scripted; };
  auto s = start(io_, resolver.lookup_ipv4("relay.example", 3s));
  run();
  // A reset each second comes before the 3 s limit can run out, so that limit alone would not end
  // the lookup. The cap of twice the limit does, at the sixth step; 20 rounds only bound the loop.
  for (int i = 0; i < 20 && !s.done(); ++i) {
    advance(1s);
    resolver.reset();
    run();
  }
  ASSERT_TRUE(s.done());
  EXPECT_EQ(clock_.now() - t0, 6s);
  EXPECT_TRUE(s.get().error().is(DnsLookupErrc::Timeout));
}

TEST_F(ResolverTest, BothFamiliesCombine) {
  const V4List v4{make_address_v4("192.0.2.1"), make_address_v4("192.0.2.2")};
  const V6List v6{make_address_v6("2001:db8::1")};
  struct Case {
    const char* what;
    bool v4_ok;
    bool v6_ok;
    std::size_t count;
  };
  const Case cases[] = {
      {"both", true, true, 3}, {"ipv4 only", true, false, 2}, {"ipv6 only", false, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The scripts capture the loop's case by reference, which holds because the lookup finishes
    // within the same round.
    scripted->v4 = [&](int) {
      return c.v4_ok ? answer<V4List>(v4) : answer<V4List>(lookup_error(DnsLookupErrc::NxDomain));
    };
    scripted->v6 = [&](int) {
      // IPv6 comes a second after IPv4, so the result must wait for the slower family. One
      // family's failure is dropped when the other has addresses.
      return c.v6_ok ? after<V6List>(1s, v6) : after<V6List>(1s, lookup_error(DnsLookupErrc::NoResponse));
    };
    auto s = start(io_, resolver.lookup_ipv4_ipv6("relay.example", 3s));
    advance_until_done(s, 5s, 100ms);
    const auto got = s.get().value();
    ASSERT_EQ(got.size(), c.count);
    if (c.v4_ok) {
      EXPECT_EQ(got.front(), boost::asio::ip::address(v4.front()));  // IPv4 first
    }
    if (c.v6_ok) {
      EXPECT_EQ(got.back(), boost::asio::ip::address(v6.front()));
    }
  }
}

TEST_F(ResolverTest, BothFamiliesFailingIsResolveBoth) {
  scripted->v4 = [](int) { return never<V4List>(); };
  scripted->v6 = [](int) { return never<V6List>(); };
  auto s = start(io_, resolver.lookup_ipv4_ipv6("relay.example", 3s));
  // Both families wait side by side: 3 s in all and not 6 s.
  EXPECT_EQ(advance_until_done(s, 10s, 10ms), 3s);
  const auto e = s.get().error();
  EXPECT_TRUE(e.is(DnsLookupErrc::ResolveBoth));
  EXPECT_EQ(e.to_string(), "Resolve failed, IPv4: Request timed out, IPv6: Request timed out");
  EXPECT_EQ(e.source(), nullptr);
}

TEST_F(ResolverTest, ResolveBothNamesTheIpv4ErrorFirst) {
  scripted->v4 = [](int) {
    // The engine's error is turned into a lookup error first, and the combined text shows just
    // that outer message, "Failed to resolve".
    return answer<V4List>(to_lookup_error(diagnostics::Error(DnsEngineErrc::NoNameservers)));
  };
  scripted->v6 = [](int) { return answer<V6List>(lookup_error(DnsLookupErrc::NxDomain)); };
  auto s = start(io_, resolver.lookup_ipv4_ipv6("relay.example", 3s));
  run();
  EXPECT_EQ(s.get().error().to_string(),
            "Resolve failed, IPv4: Failed to resolve, IPv6: Domain name does not exist (NXDOMAIN)");
}

TEST_F(ResolverTest, TheSecondAttemptWinsAndNothingStartsAfterIt) {
  // The first query is lost; the attempt that starts about 200 ms later is answered at once.
  scripted->v4 = [](int call) {
    // Only the first call goes unanswered, so success depends on a second attempt being started.
    return call == 1 ? never<V4List>() : answer<V4List>(V4List{make_address_v4("192.0.2.9")});
  };
  auto s = start(io_, resolver.lookup_ipv4_staggered("relay.example", 3s, kDnsStaggeringMs));
  const auto took = advance_until_done(s, 7s);
  // The nominal 200 ms is spread by 20 % either way, which gives 160 to 239 ms in whole
  // milliseconds.
  EXPECT_GE(took, 160ms);
  EXPECT_LE(took, 239ms);
  EXPECT_EQ(s.get().value(), V4List{make_address_v4("192.0.2.9")});
  ASSERT_EQ(calls->size(), 2U);
  // The lookup ended in the same step in which the second attempt was made, since that one is
  // answered at once.
  EXPECT_EQ(calls->at(1).at - t0, took);
  advance(10s);
  EXPECT_EQ(calls->size(), 2U);
  // The losing attempt and the later delays would each hold a timer; none may be left once a
  // winner is found.
  EXPECT_EQ(clock_.pending_timers(), 0U);
}

TEST_F(ResolverTest, SevenMissingNamesAreOneStaggeredError) {
  scripted->v4 = [](int) { return answer<V4List>(lookup_error(DnsLookupErrc::NxDomain)); };
  auto s = start(io_, resolver.lookup_ipv4_staggered("nowhere.example", 3s, kDnsStaggeringMs));
  const auto took = advance_until_done(s, 7s);
  EXPECT_GE(took, 2400ms);  // the last attempt starts after 3000 ms spread by 20 %
  EXPECT_LT(took, 3600ms);
  const auto e = s.get().error();
  // Each of the seven attempts adds its error, equal ones included, and the text joins them
  // without a separator.
  ASSERT_EQ(e.errors.size(), 7U);
  std::string expected = "no calls succeeded: [";
  for (int i = 0; i < 7; ++i) expected += "Domain name does not exist (NXDOMAIN)";
  EXPECT_EQ(e.to_string(), expected + "]");
  EXPECT_EQ(calls->size(), 7U);
}

TEST_F(ResolverTest, ANameThatNeverAnswersFailsAtTheLatest6599MsAfterTheCall) {
  scripted->v4 = [](int) { return never<V4List>(); };
  auto s = start(io_, resolver.lookup_ipv4_staggered("silent.example", 3s, kDnsStaggeringMs));
  const auto took = advance_until_done(s, 10s);
  // The last attempt starts 2400 to 3599 ms after the call and then uses its full 3 s limit, which
  // gives 5400 to 6599 ms.
  EXPECT_GE(took, 5400ms);
  EXPECT_LE(took, 6599ms);
  EXPECT_EQ(s.get().error().errors.size(), 7U);
}

TEST_F(ResolverTest, NoDelaysMakeOneAttempt) {
  scripted->v6 = [](int) { return answer<V6List>(lookup_error(DnsLookupErrc::NoResponse)); };
  // With an empty list of delays there is just the attempt made at once, and its error still comes
  // wrapped in the staggered form.
  auto s = start(io_, resolver.lookup_ipv6_staggered("relay.example", 3s, {}));
  run();
  const auto e = s.get().error();
  ASSERT_EQ(e.errors.size(), 1U);
  EXPECT_EQ(e.to_string(), "no calls succeeded: [No response]");
  EXPECT_EQ(calls->size(), 1U);
}

TEST_F(ResolverTest, CancellingAStaggeredLookupStopsEveryAttempt) {
  scripted->v4 = [](int) { return never<V4List>(); };
  auto s = start(io_, resolver.lookup_ipv4_staggered("relay.example", 3s, kDnsStaggeringMs));
  advance(250ms);
  s.cancel();
  // The cancellation has to be run through the io_context before its effect can be checked.
  run();
  EXPECT_TRUE(s.cancelled());
  // Taken after the cancellation and not fixed in advance: what matters is that no call follows,
  // not how many were made.
  const auto made = calls->size();
  advance(10s);
  EXPECT_EQ(calls->size(), made);
  EXPECT_EQ(clock_.pending_timers(), 0U);
}

TEST(StaggerDelayTest, SpreadsOverEightyToHundredTwentyPercent) {
  EXPECT_EQ(stagger_delay(0), 0ms);
  // 40 % of 1 and 2 ms rounds down to nothing: the delay is kept as it is.
  EXPECT_EQ(stagger_delay(1), 1ms);
  EXPECT_EQ(stagger_delay(2), 2ms);
  // The delay is drawn at random, so the bounds are checked over many draws: 160 ms plus 0 to 79
  // ms.
  for (int i = 0; i < 1000; ++i) {
    const auto d = stagger_delay(200);
    EXPECT_GE(d, 160ms);
    EXPECT_LE(d, 239ms);
  }
  std::set<std::int64_t> seen;
  // With 1200 possible values, 20000 even draws give each about 17 hits, so a value that is missed
  // points to a wrong range and hardly to chance.
  for (int i = 0; i < 20000; ++i) {
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(stagger_delay(3000)).count();
    ASSERT_GE(d, 2400);
    ASSERT_LE(d, 3599);
    seen.insert(d);
  }
  EXPECT_EQ(seen.size(), 1200U);  // every value of 2400..3599 drawn
  // The largest input must not overflow into a short or negative delay; the result has to stay
  // above a hundred years.
  EXPECT_GT(stagger_delay(std::numeric_limits<std::uint64_t>::max()), 24h * 365 * 100);
}

}  // namespace
}  // namespace pellok_dns
