#include "security_feature/known_hosts.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/executor.hpp"
#include "runtime/oneshot.hpp"

namespace {

using namespace security_feature;
using records::KnownHostRecord;

const std::string kFpA = std::string("SHA256:").append(43, 'A');
const std::string kFpB = std::string("SHA256:").append(43, 'B');

KnownHostCheck check(std::string host, std::int64_t port, std::string fp, std::string type = "ssh-ed25519") {
  return {std::move(fp), std::move(host), std::move(type), port};
}

template <class T>
T run(boost::asio::io_context& io, runtime::Awaitable<T> op) {
  return runtime::block_on(io, std::move(op));
}

class SessionTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  std::vector<std::vector<KnownHostVerification>> commits;
  int prepares = 0;

  KnownHostVerificationSession session(PrepareVerification prepare = nullptr) {
    auto preview = KnownHostsClient::previewValue();
    if (!prepare) prepare = [this, p = preview.prepare](KnownHostCheck c) {
      ++prepares;
      return p(std::move(c));
    };
    CommitVerification commit = [this, p = preview.commit](std::vector<KnownHostVerification> v) {
      commits.push_back(v);
      return p(std::move(v));
    };
    return KnownHostVerificationSession(io.get_executor(), prepare, commit);
  }
};

TEST_F(SessionTest, OnePendingVerificationPerHostAndAChangedKeyIsReported) {
  auto s = session();
  auto first = run(io, s.verify(check("h", 22, kFpA)));
  EXPECT_EQ(first.kind(), KnownHostTrustDecision::Case::FirstTrust);
  auto same = run(io, s.verify(check("h", 22, kFpA)));
  EXPECT_EQ(same.kind(), KnownHostTrustDecision::Case::FirstTrust);
  auto other = run(io, s.verify(check("h", 22, kFpB)));
  ASSERT_EQ(other.kind(), KnownHostTrustDecision::Case::Changed);
  const auto& mismatch = std::get<0>(other.value);
  EXPECT_EQ(mismatch.receivedFingerprintSHA256, kFpB);
  EXPECT_EQ(mismatch.trustedHost.fingerprintSHA256, kFpA);
  // Port 2222 sorts before port 22: the ids compare as text.
  (void)run(io, s.verify(check("h", 2222, kFpA)));
  auto decisions = run(io, s.commit());
  ASSERT_EQ(commits.size(), 1u);
  ASSERT_EQ(commits[0].size(), 2u);
  EXPECT_EQ(commits[0][0].check.port, 2222);
  EXPECT_EQ(commits[0][1].check.port, 22);
  EXPECT_EQ(commits[0][1].check.fingerprintSHA256, kFpA);
  EXPECT_EQ(decisions.size(), 2u);
  // Committed: a second commit answers nothing, a verify fails without preparing.
  EXPECT_TRUE(run(io, s.commit()).empty());
  EXPECT_EQ(commits.size(), 1u);
  int before = prepares;
  EXPECT_THROW(run(io, s.verify(check("h", 22, kFpA))), KnownHostVerificationError);
  EXPECT_EQ(prepares, before);
}

TEST_F(SessionTest, AnEmptyBatchIsCommittedAndAChangedDecisionNever) {
  auto s = session([](KnownHostCheck c) -> runtime::Awaitable<KnownHostVerification> {
    KnownHostRecord r{KnownHostRecord::stableID(c.host, c.port, c.keyType), kFpA, {}, c.host, c.keyType, {}, c.port,
                      records::KnownHostTrust::Trusted};
    co_return KnownHostVerification{c, KnownHostTrustDecision::changed({c.fingerprintSHA256, r})};
  });
  auto d = run(io, s.verify(check("h", 22, kFpB)));
  EXPECT_EQ(d.kind(), KnownHostTrustDecision::Case::Changed);
  EXPECT_TRUE(run(io, s.commit()).empty());
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_TRUE(commits[0].empty());
}

TEST_F(SessionTest, AVerifyStillPreparingWhenTheCommitRunsIsRefused) {
  auto [tx, rx] = runtime::oneshot<int>();
  auto waiter = std::make_shared<runtime::OneshotReceiver<int>>(std::move(rx));
  auto preview = KnownHostsClient::previewValue();
  auto s = session([waiter, p = preview.prepare](KnownHostCheck c) -> runtime::Awaitable<KnownHostVerification> {
    (void)co_await waiter->recv();
    co_return co_await p(std::move(c));
  });
  auto slow = runtime::spawn<KnownHostTrustDecision>(io.get_executor(), s.verify(check("h", 22, kFpA)));
  runtime::run_until_idle(io);
  EXPECT_TRUE(run(io, s.commit()).empty());
  tx.send(1);
  auto end = runtime::block_on(io, slow.wait());
  EXPECT_TRUE(end.failed());
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_TRUE(commits[0].empty());
}

TEST_F(SessionTest, ACommitInACancelledTaskDropsItsBatch) {
  auto s = session();
  (void)run(io, s.verify(check("h", 22, kFpA)));
  auto cancelled = runtime::spawn<std::vector<KnownHostTrustDecision>>(io.get_executor(), s.commit());
  cancelled.abort();
  auto end = runtime::block_on(io, cancelled.wait());
  EXPECT_TRUE(end.cancelled());
  EXPECT_TRUE(commits.empty());
  EXPECT_TRUE(run(io, s.commit()).empty());
  EXPECT_THROW(run(io, s.verify(check("h", 22, kFpA))), KnownHostVerificationError);
}

TEST(KnownHostsClients, UnconfiguredAndPreview) {
  boost::asio::io_context io;
  auto u = KnownHostsClient::unconfigured();
  EXPECT_TRUE(run(io, u.commit({})).empty());
  EXPECT_THROW(run(io, u.prepare(check("h", 22, kFpA))), KnownHostsClientError);
  EXPECT_THROW(run(io, u.accept(check("h", 22, kFpA))), KnownHostsClientError);
  auto p = KnownHostsClient::previewValue();
  auto r = run(io, p.accept(check("h", 22, kFpA)));
  std::vector<KnownHostVerification> one{{check("h", 22, kFpA), KnownHostTrustDecision::firstTrust(r)}};
  EXPECT_THROW(run(io, u.commit(one)), KnownHostsClientError);
  EXPECT_EQ(r.id, "h:22:ssh-ed25519");
  EXPECT_EQ(r.firstSeenAt, records::Date{});
  EXPECT_EQ(r.lastSeenAt, records::Date{});
  EXPECT_EQ(run(io, p.prepare(check("h", 22, kFpA))).decision.kind(), KnownHostTrustDecision::Case::FirstTrust);
  EXPECT_EQ(run(io, p.prepare(check("h", 22, kFpA))).decision.kind(), KnownHostTrustDecision::Case::FirstTrust);
}

TEST(KnownHostTrustDecisionTest, CaseAccessTellsTheTwoRecordCasesApart) {
  namespace cases = known_host_trust_decision_cases;
  using sync_runtime_models::casePathOf;
  KnownHostRecord r{KnownHostRecord::stableID("h", 22, "ssh-ed25519"), kFpA, records::Date{}, "h", "ssh-ed25519",
                    records::Date{}, 22, records::KnownHostTrust::Trusted};
  const KnownHostMismatch mismatch{kFpB, r};
  const auto& all = KnownHostTrustDecision::allCasePaths();
  std::vector<std::string_view> names;
  for (const auto& p : all) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"changed", "firstTrust", "trusted"}));

  const auto first = cases::firstTrust.embed(r);
  const auto trusted = cases::trusted.embed(r);
  const auto changed = cases::changed.embed(mismatch);
  EXPECT_EQ(first, KnownHostTrustDecision::firstTrust(r));
  EXPECT_EQ(trusted, KnownHostTrustDecision::trusted(r));
  EXPECT_EQ(changed, KnownHostTrustDecision::changed(mismatch));
  // The same record in another case is another decision.
  EXPECT_NE(first, trusted);
  EXPECT_EQ(cases::firstTrust.extract(first), r);
  EXPECT_FALSE(cases::firstTrust.extract(trusted));
  EXPECT_EQ(cases::trusted.extract(trusted), r);
  EXPECT_FALSE(cases::trusted.extract(changed));
  EXPECT_EQ(cases::changed.extract(changed), mismatch);
  EXPECT_EQ(casePathOf(all, first).name, "firstTrust");
  EXPECT_EQ(casePathOf(all, trusted).name, "trusted");
  EXPECT_EQ(casePathOf(all, changed).name, "changed");
  // A changed decision has no record of its own, though its mismatch holds one.
  EXPECT_EQ(changed.record(), nullptr);
}

TEST(Fingerprints, Sha256WithoutPadding) {
  std::vector<std::uint8_t> blob{'a', 'b', 'c'};
  EXPECT_EQ(fingerprintSHA256(blob), "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0");
}

}  // namespace
