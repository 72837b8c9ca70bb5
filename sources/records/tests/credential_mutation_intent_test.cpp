// The journal entries of keychain changes: equality and case access.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "records/credential_mutation_intent.hpp"

namespace {

using namespace records;
using sync_runtime_models::casePathOf;
using Write = CredentialMutationIntent::Write;
using Deletion = CredentialMutationIntent::Deletion;
namespace cases = credential_mutation_intent_cases;

// Dates here differ by whole milliseconds, so equality has to tell at_ms(5) from at_ms(6).
Date at_ms(std::int64_t ms) { return Date(std::chrono::milliseconds(ms)); }

// Each call builds a new value, so comparing two results tests contents and not identity.
CredentialKeychainLocator locator() {
  return {CredentialAccessPolicy::Standard, "alice", "kestrune.ssh", CredentialKeychainStoragePolicy::ICloud};
}

// The baseline that the table rows alter. It has no previous locator and its phase is Prepared, so
// setting either field to something else is a real change.
Write write_intent() {
  return {"i1", "c1", locator(), std::nullopt, at_ms(5), Write::Phase::Prepared};
}

// Shares its intent id, credential id, locator and time with write_intent(), which leaves the kind
// of intent as the main thing that sets the two apart.
Deletion deletion_intent() {
  return {"i1", "c1", locator(), Deletion::Reason::Requested, at_ms(5)};
}

// Each row changes one field of a fresh baseline and compares the result with another fresh
// baseline, so a failure names the field through `what`. A new field needs a row here, or equality
// could ignore it unnoticed.
TEST(CredentialMutationIntentTest, EqualityComparesEveryFieldAndTextsAsUnicode) {
  struct Case {
    const char* what;
    std::function<void(Write&)> change;
    bool equal;
  };
  // The "unchanged" row is the control: without it, an equality that always answered false would
  // pass every other row.
  const std::vector<Case> writes = {
      {"unchanged", [](Write&) {}, true},
      {"id", [](Write& w) { w.id = "i2"; }, false},
      {"target account", [](Write& w) { w.target.account = "bob"; }, false},
      {"target access policy", [](Write& w) { w.target.accessPolicy = CredentialAccessPolicy::UserPresence; }, false},
      {"target storage policy",
       [](Write& w) { w.target.storagePolicy = CredentialKeychainStoragePolicy::LocalDeviceOnly; }, false},
      {"a previous locator where there was none", [](Write& w) { w.previous = locator(); }, false},
      {"created a millisecond later", [](Write& w) { w.createdAt = at_ms(6); }, false},
      {"phase", [](Write& w) { w.phase = Write::Phase::StorageCommitted; }, false},
  };
  for (const auto& c : writes) {
    auto changed = write_intent();
    c.change(changed);
    EXPECT_EQ(changed == write_intent(), c.equal) << c.what;
    // The wrapped values must agree with the bare ones, so the intent's own equality has to look
    // into its payload and not stop at the case.
    EXPECT_EQ(CredentialMutationIntent::write(changed) == CredentialMutationIntent::write(write_intent()), c.equal)
        << c.what;
  }

  // "é" written precomposed and decomposed is one text.
  auto precomposed = write_intent();
  // The bytes c3 a9 encode U+00E9, while 62 writes a plain e followed by cc 81, the combining
  // accent U+0301. That is five bytes against six, so a bytewise comparison would call them
  // different.
  precomposed.credentialID = "caf\xc3\xa9";
  auto decomposed = write_intent();
  decomposed.credentialID = "cafe\xcc\x81";
  EXPECT_EQ(precomposed, decomposed);
  auto with_previous = write_intent();
  // The optional must be filled before its account is set through the arrow, because the baseline
  // leaves it empty.
  with_previous.previous = locator();
  with_previous.previous->account = "caf\xc3\xa9";
  auto previous_decomposed = with_previous;
  previous_decomposed.previous->account = "cafe\xcc\x81";
  EXPECT_EQ(with_previous, previous_decomposed);

  // There is no `equal` column because every row here must break equality; the check just before
  // the loop is the control.
  const std::vector<std::pair<const char*, std::function<void(Deletion&)>>> deletions = {
      {"reason", [](Deletion& d) { d.reason = Deletion::Reason::Reset; }},
      {"updated", [](Deletion& d) { d.updatedAt = at_ms(7); }},
      {"reference service", [](Deletion& d) { d.reference.service = "other"; }},
      {"credential id", [](Deletion& d) { d.credentialID = "c2"; }},
  };
  EXPECT_EQ(deletion_intent(), deletion_intent());
  for (const auto& [what, change] : deletions) {
    auto changed = deletion_intent();
    change(changed);
    EXPECT_NE(changed, deletion_intent()) << what;
  }

  // A write never equals a deletion, even of the same intent and credential.
  EXPECT_NE(CredentialMutationIntent::write(write_intent()), CredentialMutationIntent::deletion(deletion_intent()));
}

TEST(CredentialMutationIntentTest, CaseAccessBuildsExtractsAndLooksUp) {
  const auto& all = CredentialMutationIntent::allCasePaths();
  // Stops the test before the indexing that follows if the list has another size. The order
  // matters too, since all[0] and all[1] are used by position further on.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "write");
  EXPECT_EQ(all[1].name, "deletion");

  const auto written = cases::write.embed(write_intent());
  EXPECT_EQ(written, CredentialMutationIntent::write(write_intent()));
  EXPECT_EQ(cases::write.extract(written), write_intent());
  // Extracting the wrong case gives an empty result, which is how a caller tells the cases apart.
  EXPECT_FALSE(cases::deletion.extract(written));
  EXPECT_EQ(casePathOf(all, written).name, "write");

  const auto deleted = cases::deletion.embed(deletion_intent());
  EXPECT_EQ(cases::deletion.extract(deleted), deletion_intent());
  EXPECT_FALSE(cases::write.extract(deleted));
  EXPECT_EQ(casePathOf(all, deleted).name, "deletion");
  EXPECT_TRUE(all[1].matches(deleted));
  EXPECT_FALSE(all[0].matches(deleted));
}

}  // namespace
