/*
 * Pins the text, JSON and comparison rules of the account reset models. Transition kinds and
 * phases go from enum to raw text and back, and the JSON tests build on such texts: a phase is a
 * bare string, a request ID an object holding one. Wrong input is expected to come back as nullopt
 * or as a JSON error, not as some default case.
 */
#include "sync_runtime_models/account_reset.hpp"

#include <unordered_set>

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace sync_runtime_models {
namespace {

namespace json = boost::json;

// parseUuid returns an optional that is dereferenced here during static initialisation, so these
// literals must be well-formed UUID text.
const boost::uuids::uuid kUuidA = *parseUuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const boost::uuids::uuid kUuidB = *parseUuid("00000000-0000-0000-0000-000000000001");

TEST(AccountResetModelsTest, TransitionKindRawValues) {
  struct Case {
    AccountTransitionKind kind;
    std::string_view raw;
  };
  const Case cases[] = {{AccountTransitionKind::RecipientChanged, "recipientChanged"},
                        {AccountTransitionKind::SignOut, "signOut"},
                        {AccountTransitionKind::SwitchAccounts, "switchAccounts"}};
  // ASSERT stops the test here on a size mismatch, because the loop indexes both arrays with the
  // same i.
  ASSERT_EQ(std::size(cases), allAccountTransitionKinds.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(allAccountTransitionKinds[i], cases[i].kind);
    EXPECT_EQ(rawValue(cases[i].kind), cases[i].raw);
    EXPECT_EQ(accountTransitionKind(cases[i].raw), cases[i].kind);
    // The hash of a kind equals the hash of its raw text, so SignOut hashes as "signOut" does.
    EXPECT_EQ(std::hash<AccountTransitionKind>{}(cases[i].kind), std::hash<std::string_view>{}(cases[i].raw));
  }
  for (std::string_view bad : {"SignOut", "signout", "sign Out", "signOut ", " signOut", ""}) {
    EXPECT_EQ(accountTransitionKind(bad), std::nullopt) << bad;
  }
  // The explicit length 8 keeps the trailing NUL in the view. Built from the pointer alone, the
  // view would stop at 7 characters and match signOut.
  EXPECT_EQ(accountTransitionKind(std::string_view("signOut\0", 8)), std::nullopt);
}

TEST(AccountResetModelsTest, PhaseRawValuesAndOrdering) {
  const std::string_view raws[] = {"required", "scenesQuiesced", "credentialsRetired", "corpusDeleted",
                                   "syncEngineReset"};
  // The place in the list is the order of the phases: required is 0 and syncEngineReset is 4.
  // Comparing all 25 pairs against their indexes catches a swapped phase as well as a wrong
  // operator.
  for (std::size_t i = 0; i < allAccountResetPhases.size(); ++i) {
    const AccountResetPhase phase = allAccountResetPhases[i];
    EXPECT_EQ(rawValue(phase), raws[i]);
    EXPECT_EQ(accountResetPhase(raws[i]), phase);
    for (std::size_t j = 0; j < allAccountResetPhases.size(); ++j) {
      EXPECT_EQ(phase < allAccountResetPhases[j], i < j);
      EXPECT_EQ(phase <= allAccountResetPhases[j], i <= j);
    }
  }
  EXPECT_TRUE(AccountResetPhase::ScenesQuiesced < AccountResetPhase::CredentialsRetired);
  EXPECT_TRUE(AccountResetPhase::SyncEngineReset <= AccountResetPhase::SyncEngineReset);
  EXPECT_FALSE(AccountResetPhase::CorpusDeleted > AccountResetPhase::SyncEngineReset);
  EXPECT_EQ(accountResetPhase("done"), std::nullopt);
  EXPECT_EQ(accountResetPhase("Required"), std::nullopt);
  std::unordered_set<AccountResetPhase> set(allAccountResetPhases.begin(), allAccountResetPhases.end());
  EXPECT_EQ(set.size(), 5u);
}

TEST(AccountResetModelsTest, PhaseJsonIsTheBareRawValue) {
  const std::vector<AccountResetPhase> phases{AccountResetPhase::CredentialsRetired};
  EXPECT_EQ(json::serialize(json::value_from(phases)), R"(["credentialsRetired"])");
  for (AccountResetPhase phase : allAccountResetPhases) {
    EXPECT_EQ(json::value_to<AccountResetPhase>(json::value_from(phase)), phase);
  }
  EXPECT_EQ(json::value_to<std::vector<AccountResetPhase>>(json::parse(R"(["corpusDeleted","required"])")),
            (std::vector{AccountResetPhase::CorpusDeleted, AccountResetPhase::Required}));

  struct Bad {
    const char* json;
    json::error error;
  };
  // A string that is no phase gives unknown_name, while a number, null or object gives not_string.
  // The last entry has the shape a request ID uses, which a phase must refuse.
  for (const Bad& bad : {Bad{R"("done")", json::error::unknown_name}, Bad{R"("")", json::error::unknown_name},
                         Bad{R"(3)", json::error::not_string}, Bad{R"(null)", json::error::not_string},
                         Bad{R"({"rawValue":"required"})", json::error::not_string}}) {
    auto result = json::try_value_to<AccountResetPhase>(json::parse(bad.json));
    ASSERT_FALSE(result.has_value()) << bad.json;
    EXPECT_EQ(result.error(), json::make_error_code(bad.error)) << bad.json;
    // value_to reports the same bad input by throwing, where try_value_to returns the error.
    EXPECT_THROW(json::value_to<AccountResetPhase>(json::parse(bad.json)), boost::system::system_error);
  }
}

TEST(AccountResetModelsTest, RequestIdJsonIsAnObjectWithRawValue) {
  const AccountResetRequest::ID id{kUuidA};
  const json::value encoded = json::value_from(id);
  EXPECT_EQ(json::serialize(encoded), R"({"rawValue":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})");
  EXPECT_EQ(json::value_to<AccountResetRequest::ID>(encoded), id);
  // Lower-case hex digits are read too, though writing gives upper case.
  EXPECT_EQ(json::value_to<AccountResetRequest::ID>(
                json::parse(R"({"rawValue":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"})")),
            id);

  // Refused in turn: a missing key, a key in the wrong case, a UUID without hyphens, text that is
  // no UUID, a digit outside hex, a number, the bare string and an array.
  for (const char* bad :
       {R"({})", R"({"rawvalue":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})",
        R"({"rawValue":"E621E1F8C36C495A93FC0C247A3E6E5F"})", R"({"rawValue":"not a uuid"})",
        R"({"rawValue":"G621E1F8-C36C-495A-93FC-0C247A3E6E5F"})", R"({"rawValue":7})",
        R"("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")", R"([])"}) {
    EXPECT_FALSE(json::try_value_to<AccountResetRequest::ID>(json::parse(bad)).has_value()) << bad;
  }
}

TEST(AccountResetModelsTest, UuidTextRoundTrips) {
  EXPECT_EQ(uuidText(kUuidA), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(uuidText(kUuidB), "00000000-0000-0000-0000-000000000001");
  // Braces, a missing last digit (35 characters instead of 36) and a wrong separator are refused.
  EXPECT_EQ(parseUuid("{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}"), std::nullopt);
  EXPECT_EQ(parseUuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5"), std::nullopt);
  EXPECT_EQ(parseUuid("E621E1F8xC36C-495A-93FC-0C247A3E6E5F"), std::nullopt);
}

TEST(AccountResetModelsTest, Equality) {
  // a and a2 are separate objects with the same UUID, so equality has to come from the value;
  // equal IDs must also hash alike.
  const AccountResetRequest::ID a{kUuidA}, a2{kUuidA}, b{kUuidB};
  EXPECT_EQ(a, a2);
  EXPECT_NE(a, b);
  EXPECT_EQ(std::hash<AccountResetRequest::ID>{}(a), std::hash<AccountResetRequest::ID>{}(a2));
  EXPECT_NE((AccountResetRequest{a, AccountTransitionKind::SignOut}),
            (AccountResetRequest{a, AccountTransitionKind::SwitchAccounts}));
  EXPECT_EQ((AccountResetRequest{a, AccountTransitionKind::SignOut}),
            (AccountResetRequest{a2, AccountTransitionKind::SignOut}));

  using Ctx = SyncRuntimeBootstrapContext;
  EXPECT_EQ(Ctx::ordinary(), Ctx::ordinary());
  EXPECT_NE(Ctx::resumeAccountReset(a, AccountTransitionKind::SignOut, AccountResetPhase::Required),
            Ctx::resumeAccountReset(a, AccountTransitionKind::SignOut, AccountResetPhase::CorpusDeleted));
  EXPECT_EQ(Ctx::resumeAccountReset(a, AccountTransitionKind::SignOut, AccountResetPhase::Required),
            Ctx::resumeAccountReset(a2, AccountTransitionKind::SignOut, AccountResetPhase::Required));
  EXPECT_NE(Ctx::ordinary(),
            Ctx::resumeAccountReset(a, AccountTransitionKind::SignOut, AccountResetPhase::Required));
}

}  // namespace
}  // namespace sync_runtime_models
