/*
 * Checks that status, failure and error values compare by case and payload, and that case paths
 * can name a value's case, pull its payload out and build the value again. The request IDs at the
 * top serve as payloads in these tests. Expected names are kept in declaration order, since the
 * path lists are read by position. The policy record is compared field by field at the end.
 */
#include "sync_runtime_models/runtime_status.hpp"

#include <gtest/gtest.h>

namespace sync_runtime_models {
namespace {

const AccountResetRequest::ID kA{*parseUuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")};
// The same UUID as kA in lower case, so equality with kA shows that the letter case of the source
// text is lost in parsing.
const AccountResetRequest::ID kA2{*parseUuid("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")};
const AccountResetRequest::ID kB{*parseUuid("00000000-0000-0000-0000-000000000002")};

TEST(SyncRuntimeStatusTest, StructuralEquality) {
  using S = SyncRuntimeStatus;
  using F = SyncRuntimeFailure;
  EXPECT_NE(S::accountResetRequired(kA, AccountTransitionKind::SignOut),
            S::accountResetRequired(kA, AccountTransitionKind::SwitchAccounts));
  EXPECT_EQ(S::accountResetRequired(kA, AccountTransitionKind::SignOut),
            S::accountResetRequired(kA2, AccountTransitionKind::SignOut));
  // Equality reaches through two levels here: the status compares its failure, and the failure
  // compares its request ID.
  EXPECT_EQ(S::unavailable(F::accountResetFailed(kA)), S::unavailable(F::accountResetFailed(kA2)));
  EXPECT_NE(S::unavailable(F::accountResetFailed(kA)), S::unavailable(F::accountResetFailed(kB)));
  EXPECT_NE(S::unavailable(F::engineStartFailed()), S::unavailable(F::engineConstructionFailed()));
  EXPECT_NE(S::resettingAccount(kA), S::resettingAccount(kB));
  EXPECT_EQ(S::idle(), S::idle());
  EXPECT_NE(S::idle(), S::syncing());

  using E = SyncRuntimeError;
  EXPECT_EQ(E::resetInProgress(kA), E::resetInProgress(kA2));
  EXPECT_NE(E::resetInProgress(kA), E::resetNotFound(kA));
  EXPECT_NE(E::accountResetFailed(kA), E::accountResetFailed(kB));
  EXPECT_EQ(E::runtimeStopped(), E::runtimeStopped());
  EXPECT_NE(E::authorizationRequired(), E::authorizationRefused());
}

TEST(SyncRuntimeStatusTest, CasePathsInDeclarationOrder) {
  const auto& status = SyncRuntimeStatus::allCasePaths();
  const std::vector<std::string_view> status_names{"off",
                                                   "starting",
                                                   "requiresCurrentAccountConsent",
                                                   "idle",
                                                   "syncing",
                                                   "accountResetRequired",
                                                   "resettingAccount",
                                                   "unavailable"};
  // The loops below index both lists with one i, so a size mismatch has to stop the test first.
  ASSERT_EQ(status.size(), status_names.size());
  for (std::size_t i = 0; i < status.size(); ++i) EXPECT_EQ(status[i].name, status_names[i]);

  const auto& failure = SyncRuntimeFailure::allCasePaths();
  ASSERT_EQ(failure.size(), 5u);
  EXPECT_EQ(failure.front().name, "accountUnavailable");
  EXPECT_EQ(failure.back().name, "explicitRefreshFailed");

  // Looking a value up yields its own case's path.
  const std::vector<SyncRuntimeStatus> values{
      SyncRuntimeStatus::off(),
      SyncRuntimeStatus::starting(),
      SyncRuntimeStatus::requiresCurrentAccountConsent(),
      SyncRuntimeStatus::idle(),
      SyncRuntimeStatus::syncing(),
      SyncRuntimeStatus::accountResetRequired(kA, AccountTransitionKind::SignOut),
      SyncRuntimeStatus::resettingAccount(kA),
      SyncRuntimeStatus::unavailable(SyncRuntimeFailure::accountUnavailable())};
  // The values stand in the same order as the paths, so value i must match path i and no other;
  // for idle (3) that is one match and seven refusals.
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(casePathOf(status, values[i]).name, status_names[i]);
    for (std::size_t j = 0; j < status.size(); ++j) EXPECT_EQ(status[j].matches(values[i]), i == j);
  }
  EXPECT_EQ(casePathOf(failure, SyncRuntimeFailure::engineStartFailed()).name, "engineStartFailed");
}

TEST(SyncRuntimeStatusTest, CasePathsExtractAndEmbed) {
  namespace sc = sync_runtime_status_cases;
  const auto required = SyncRuntimeStatus::accountResetRequired(kA, AccountTransitionKind::SwitchAccounts);
  auto payload = sc::accountResetRequired.extract(required);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->request, kA);
  EXPECT_EQ(payload->kind, AccountTransitionKind::SwitchAccounts);
  // Extracting with another case's path gives an empty optional, not a failure.
  EXPECT_FALSE(sc::resettingAccount.extract(required).has_value());
  EXPECT_EQ(sc::accountResetRequired.embed(*payload), required);
  // A case without data still has an empty payload: {} embeds it, and extract returns a filled
  // optional to say the case matched.
  EXPECT_EQ(sc::off.embed({}), SyncRuntimeStatus::off());
  EXPECT_TRUE(sc::off.extract(SyncRuntimeStatus::off()).has_value());

  // Nested cases take one path per level: unavailable yields the failure, accountResetFailed then
  // yields the request, and kB must come through both steps.
  const auto unavailable = sc::unavailable.embed({SyncRuntimeFailure::accountResetFailed(kB)});
  auto failure = sc::unavailable.extract(unavailable);
  ASSERT_TRUE(failure.has_value());
  auto reset = sync_runtime_failure_cases::accountResetFailed.extract(failure->failure);
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->request, kB);
}

TEST(SyncRuntimePolicyTest, EqualityCoversEveryFieldToTheSubSecond) {
  // The three unequal policies differ from base in one field at a time, so a field left out of the
  // comparison would show up. One millisecond is enough for the time to count as different.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const SyncRuntimePolicy base{true, false, t};
  EXPECT_EQ(base, (SyncRuntimePolicy{true, false, t}));
  EXPECT_NE(base, (SyncRuntimePolicy{false, false, t}));
  EXPECT_NE(base, (SyncRuntimePolicy{true, true, t}));
  EXPECT_NE(base, (SyncRuntimePolicy{true, false, t + std::chrono::milliseconds(1)}));
}

}  // namespace
}  // namespace sync_runtime_models
