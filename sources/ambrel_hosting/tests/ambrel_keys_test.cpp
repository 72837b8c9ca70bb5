/*
 * Tests key storage against three backings: a keyring daemon on a private bus, key files when that
 * bus has no service, and an in-memory fake. The fixture points the session bus variable at its
 * own bus, and a keychain client is then set in the dependency scope, where the ambrel_keys
 * functions find it. The order matters: address first, then the daemon if one is wanted, then the
 * client. The tests on the fake cover syncing the public key; others check the unimplemented test
 * value and the error texts.
 */
#include "ambrel_hosting/ambrel_keys.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "ambrel_core_bindings/objects.hpp"
#include "bus_fixture/bus_fixture.hpp"
#include "dependencies/dependencies.hpp"
#include "dependencies/unimplemented.hpp"
#include "diagnostics/issue.hpp"
#include "fake_keychain.hpp"

// GDBus keeps one session-bus connection per process and each test's private
// bus ends with the test: ctest runs every test in a process of its own.

namespace ambrel_hosting {
namespace {

using Clock = std::chrono::system_clock;

struct TempDir {
  TempDir() {
    std::string t = "/tmp/kestrune-keys-test-XXXXXX";
    // mkdtemp creates the folder and writes the chosen name over the X characters, so it needs a
    // writable string and not a literal.
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// Gives the status of the key error that `f` throws, or 0 if it throws nothing. Exceptions of
// other types pass through and fail the test.
std::int32_t status_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AmbrelKeyError& e) {
    return e.status();
  }
  return 0;
}

// The keychain on a private bus: with a gnome-keyring-daemon of the test's own
// (its login keyring unlocked), or with nothing on the bus (the files serve).
class KeychainFixture : public ::testing::Test {
 protected:
  // `bus` is a member and so exists before SetUp runs. The final 1 overwrites an address inherited
  // from the surrounding session, keeping the tests away from the user's own keyring.
  void SetUp() override { ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1); }
  void TearDown() override { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
  // May be called again within a test: the new client then takes the place of the one set before.
  void use_new_keychain() { scope.set(AmbrelKeychainClient::secret_store(keys())); }

  void start_keyring() { keyring = bus.start_keyring(temp.path); }
  std::filesystem::path keys() const { return temp.path / "keys"; }
  std::shared_ptr<const AmbrelKeychainClient> keychain() { return dependencies::get<AmbrelKeychainClient>(); }

  // Members are destroyed in reverse order: the scope, the keyring process, the bus, and last the
  // folder that the keyring was started with. Keep this order when adding members.
  TempDir temp;
  bus_fixture::PrivateBus bus;
  bus_fixture::Process keyring;
  dependencies::TestScope scope;
};

// Runs the same tests on both stores: true starts a keyring first, false leaves the bus without a
// service, so that the key files are used.
class KeychainTest : public KeychainFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    KeychainFixture::SetUp();
    if (GetParam()) start_keyring();
    use_new_keychain();
  }
};

TEST_P(KeychainTest, AddListUpdateDelete) {
  const auto k = keychain();
  EXPECT_TRUE(k->entries(AmbrelKeyItem::Guests).empty());
  k->add(AmbrelKeyItem::Guests, "alice", {1, 2});
  // A second add for the same account is refused and leaves the first data in place: the listing
  // below still has {1, 2} for alice.
  EXPECT_EQ(status_of([&] { k->add(AmbrelKeyItem::Guests, "alice", {3}); }), kDuplicateItem);
  k->add(AmbrelKeyItem::Guests, "bob", {4});
  auto entries = k->entries(AmbrelKeyItem::Guests);
  ASSERT_EQ(entries.size(), 2u);  // every account's item, not just one
  // Keyed by account, so the comparison does not depend on the order in which a store lists its
  // items.
  std::map<std::string, Bytes> by_account;
  for (const auto& e : entries) {
    by_account[e.account] = e.data;
    // A loose bound: it proves that the store gives a real date without relying on how finely it
    // keeps time.
    EXPECT_GT(e.modified, Clock::now() - std::chrono::hours(1));
  }
  EXPECT_EQ(by_account, (std::map<std::string, Bytes>{{"alice", {1, 2}}, {"bob", {4}}}));
  EXPECT_TRUE(k->entries(AmbrelKeyItem::Host).empty());

  k->update(AmbrelKeyItem::Guests, "alice", {9});
  EXPECT_EQ(ambrel_keys::load(AmbrelKeyItem::Guests, "alice"), Bytes{9});
  // An update never creates an item; for an account without one it fails with the not-found
  // status.
  EXPECT_EQ(status_of([&] { k->update(AmbrelKeyItem::Guests, "carol", {1}); }), kItemNotFound);
  k->deleteItem(AmbrelKeyItem::Guests, "alice");
  // Deleting an item that is already gone is not an error.
  k->deleteItem(AmbrelKeyItem::Guests, "alice");
  EXPECT_FALSE(ambrel_keys::entry(AmbrelKeyItem::Guests, "alice"));
  EXPECT_TRUE(ambrel_keys::entry(AmbrelKeyItem::Guests, "bob"));
  // The files serve only without a Secret Service.
  EXPECT_EQ(std::filesystem::exists(keys()), !GetParam());
}

// Follows two accounts through creation, replacement, public key sync and deletion. Each step must
// leave the other account's key alone.
TEST_P(KeychainTest, LoadOrCreateMakesOneKeyPerAccount) {
  const auto first = ambrel_keys::load_or_create(AmbrelKeyItem::Group, "alice");
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(ambrel_keys::load_or_create(AmbrelKeyItem::Group, "alice"), first);
  const auto other = ambrel_keys::load_or_create(AmbrelKeyItem::Group, "bob");
  EXPECT_NE(other, first);
  EXPECT_EQ(keychain()->entries(AmbrelKeyItem::Group).size(), 2u);
  // Both findable whatever order the store lists them in.
  EXPECT_EQ(ambrel_keys::load_or_create(AmbrelKeyItem::Group, "bob"), other);

  // Storing over an existing item replaces its data, so the count stays at two.
  ambrel_keys::store({7}, AmbrelKeyItem::Group, "alice");
  EXPECT_EQ(ambrel_keys::load(AmbrelKeyItem::Group, "alice"), Bytes{7});
  EXPECT_EQ(keychain()->entries(AmbrelKeyItem::Group).size(), 2u);

  // The public key is derived from the stored group key. Bob's is still `other`, since the store
  // above changed only alice's.
  ambrel_keys::sync_group_public_key("bob");
  EXPECT_EQ(ambrel_keys::load(AmbrelKeyItem::GroupPublic, "bob"), ambrel_core_bindings::public_key(other));

  // An empty list of items deletes nothing, even for accounts other than the one named.
  ambrel_keys::delete_entries({}, "bob");
  EXPECT_EQ(keychain()->entries(AmbrelKeyItem::Group).size(), 2u);
  // The account named here is the one to keep: alice's group key goes and bob's stays. No Client
  // item was ever made, and listing it does no harm.
  ambrel_keys::delete_entries({AmbrelKeyItem::Client, AmbrelKeyItem::Group, AmbrelKeyItem::GroupPublic}, "bob");
  EXPECT_FALSE(ambrel_keys::entry(AmbrelKeyItem::Group, "alice"));
  EXPECT_EQ(ambrel_keys::load(AmbrelKeyItem::Group, "bob"), other);
}

INSTANTIATE_TEST_SUITE_P(Stores, KeychainTest, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "SecretService" : "Files"; });

using KeyringTest = KeychainFixture;

// Covers a service that turns up after keys were already written to files: the old key has to be
// found, not replaced by a new one.
TEST_F(KeyringTest, AKeyWrittenToTheFilesIsFoundOnceTheServiceRuns) {
  use_new_keychain();
  const auto key = ambrel_keys::load_or_create(AmbrelKeyItem::Host, "alice");
  ASSERT_TRUE(std::filesystem::exists(keys()));

  start_keyring();
  use_new_keychain();
  EXPECT_EQ(ambrel_keys::load_or_create(AmbrelKeyItem::Host, "alice"), key);
  // One entry and not two: finding the key in the files must not also create one in the service.
  EXPECT_EQ(keychain()->entries(AmbrelKeyItem::Host).size(), 1u);
  // Writes go where the item lives; new items go to the service.
  ambrel_keys::store({5}, AmbrelKeyItem::Host, "alice");
  ambrel_keys::store({6}, AmbrelKeyItem::Host, "bob");
  EXPECT_EQ(keychain()->entries(AmbrelKeyItem::Host).size(), 2u);
  EXPECT_EQ(ambrel_keys::load(AmbrelKeyItem::Host, "alice"), Bytes{5});
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(keys())) ++files;
  // Only alice's key is a file. If bob's new key had gone to the files too, there would be two.
  EXPECT_EQ(files, 1u);
}

TEST_F(KeyringTest, ALockedKeyringIsAnErrorAndCreatesNothing) {
  start_keyring();
  use_new_keychain();
  ambrel_keys::load_or_create(AmbrelKeyItem::Host, "alice");  // kept, then locked away
  // Locked only after the Host key was saved, so the first case below has an item to read and the
  // second has none.
  bus.lock_login_keyring();
  // A key it keeps cannot be read; a key it does not keep cannot be saved. Each failure says which.
  const struct {
    AmbrelKeyItem item;
    KeychainStep step;
    const char* said;
  } cases[] = {
      {AmbrelKeyItem::Host, KeychainStep::Reading, "The keyring couldn\u2019t read Ambrel\u2019s key: "},
      {AmbrelKeyItem::Client, KeychainStep::Saving, "The keyring couldn\u2019t save Ambrel\u2019s key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(raw_value(c.item));
    try {
      ambrel_keys::load_or_create(c.item, "alice");
      ADD_FAILURE() << "no error";
    } catch (const AmbrelKeyError& e) {
      EXPECT_EQ(e.kind(), AmbrelKeyError::Case::Keychain);
      EXPECT_EQ(e.status(), -25308);
      EXPECT_EQ(e.step(), c.step);
      // Only the beginning is compared, so the message may go on after the reason.
      EXPECT_TRUE(std::string(e.what()).starts_with(std::string(c.said) + "the keyring is locked")) << e.what();
    }
  }
  // A locked keyring must not make the client fall back to the files, which would leave a second
  // key beside the one locked away.
  EXPECT_FALSE(std::filesystem::exists(keys()));
}

TEST_F(KeychainFixture, AFailureOfTheKeyFilesSaysWhatFailedInWords) {
  // Nothing on the bus, so the files serve; and a plain file where their folder should be.
  std::ofstream(temp.path / "not-a-folder") << "x";
  scope.set(AmbrelKeychainClient::secret_store(temp.path / "not-a-folder" / "keys"));
  try {
    ambrel_keys::load_or_create(AmbrelKeyItem::Host, "alice");
    ADD_FAILURE() << "no error";
  } catch (const AmbrelKeyError& e) {
    EXPECT_EQ(e.kind(), AmbrelKeyError::Case::Keychain);
    const std::string text = e.what();
    // Reading the files fails first: their folder is no folder.
    EXPECT_TRUE(text.starts_with("The keyring couldn\u2019t read Ambrel\u2019s key: ")) << text;
    EXPECT_NE(text.find("not-a-folder"), std::string::npos) << text;
    // The message has to describe the failure in words and not fall back to a bare error number.
    EXPECT_EQ(text.find("error -"), std::string::npos) << text;
  }
}

// Checks when the stored public key is rewritten from the group key, counting writes as well as
// comparing the result.
TEST(SyncGroupPublicKeyTest, FollowsTheGroupKeyUnlessTheStoredKeyIsNewer) {
  const Bytes group(32, 3);
  const auto expected = ambrel_core_bindings::public_key(group);
  const auto hour = std::chrono::hours(1);
  struct Case {
    const char* name;
    std::optional<Bytes> stored;  // the group public entry, if any
    Clock::duration stored_age;   // relative to the group entry (positive: newer)
    Bytes result;
    int writes;
  };
  // Only an entry that is both different and strictly newer survives. One that is an hour older or
  // of the same date is replaced, while an equal one is left unwritten even though it is older.
  const std::vector<Case> cases = {
      {"no public entry", std::nullopt, {}, expected, 1},
      {"an equal public entry", expected, -hour, expected, 0},
      {"a different, older public entry", Bytes{1}, -hour, expected, 1},
      {"a different public entry of the same date", Bytes{1}, {}, expected, 1},
      {"a different, newer public entry", Bytes{1}, hour, Bytes{1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeychain fake;
    dependencies::TestScope scope;
    scope.set(fake.client());
    fake.items[{AmbrelKeyItem::Group, "a"}] = {"a", group, fake.now};
    // The group entry is dated `now`, so an age of minus one hour puts this one before it and a
    // zero age gives both the same date. Seeding the map directly leaves the write count at zero.
    if (c.stored) fake.items[{AmbrelKeyItem::GroupPublic, "a"}] = {"a", *c.stored, fake.now + c.stored_age};
    ambrel_keys::sync_group_public_key("a");
    EXPECT_EQ(fake.items.at({AmbrelKeyItem::GroupPublic, "a"}).data, c.result);
    EXPECT_EQ(fake.writes, c.writes);
  }
  // Without a group key there is nothing to derive from: the sync returns normally and creates
  // neither entry.
  FakeKeychain none;
  dependencies::TestScope scope;
  scope.set(none.client());
  ambrel_keys::sync_group_public_key("a");
  EXPECT_TRUE(none.items.empty());
}

// No client is set in this scope, so the lookup gives the test value. Each of its operations must
// both throw and record an issue, so that a caller that swallows the exception still shows up.
TEST(AmbrelKeysTest, TheTestValueReportsAndFails) {
  dependencies::TestScope scope;
  diagnostics::IssueCapture issues;
  const auto k = dependencies::get<AmbrelKeychainClient>();
  EXPECT_THROW(k->entries(AmbrelKeyItem::Client), dependencies::UnimplementedOperation);
  EXPECT_THROW(k->add(AmbrelKeyItem::Client, "a", {}), dependencies::UnimplementedOperation);
  EXPECT_THROW(k->deleteItem(AmbrelKeyItem::Client, "a"), dependencies::UnimplementedOperation);
  EXPECT_THROW(k->update(AmbrelKeyItem::Client, "a", {}), dependencies::UnimplementedOperation);
  // The names are those in the reports, which can differ from the member's: `deleteItem` is
  // reported as "delete".
  for (const char* op : {"entries", "add", "delete", "update"})
    EXPECT_TRUE(issues.contains(std::string("Unimplemented: 'AmbrelKeychainClient.") + op + "'")) << op;
}

TEST(AmbrelKeysTest, ItemsAndErrors) {
  // Each item must survive the trip to its raw value and back; an item added without a matching
  // name fails here.
  for (auto item : kAllKeyItems) EXPECT_EQ(key_item_from_raw_value(raw_value(item)), item);
  EXPECT_EQ(raw_value(AmbrelKeyItem::GroupPublic), "group-public-key");
  EXPECT_EQ(raw_value(AmbrelKeyItem::Guests), "host-guests");
  // A string that is no item's raw value gives none and does not throw.
  EXPECT_FALSE(key_item_from_raw_value("Client-key"));
  // What failed, the status in words, with what it cannot carry in parentheses.
  using Step = KeychainStep;
  // Each text joins the step, the reason and, where given, the detail. Status -36 with a detail
  // puts that detail in parentheses; -34018 has no words of its own, so the number itself is shown
  // there.
  const struct {
    AmbrelKeyError error;
    const char* description;
  } keychain_cases[] = {
      {AmbrelKeyError::keychain(Step::Reading, -25308),
       "The keyring couldn\u2019t read Ambrel\u2019s key: the keyring is locked."},
      {AmbrelKeyError::keychain(Step::Saving, -25308),
       "The keyring couldn\u2019t save Ambrel\u2019s key: the keyring is locked."},
      {AmbrelKeyError::keychain(Step::Deleting, -25308),
       "The keyring couldn\u2019t delete Ambrel\u2019s key: the keyring is locked."},
      {AmbrelKeyError::keychain(Step::Saving, -25307),
       "The keyring couldn\u2019t save Ambrel\u2019s key: the keyring service has no default keyring."},
      {AmbrelKeyError::keychain(Step::Saving, -36, "create /home/a/keys: Read-only file system"),
       "The keyring couldn\u2019t save Ambrel\u2019s key: reading or writing a secret file failed (create "
       "/home/a/keys: Read-only file system)."},
      {AmbrelKeyError::keychain(Step::Reading, -34018),
       "The keyring couldn\u2019t read Ambrel\u2019s key: an unknown failure (status -34018)."},
  };
  for (const auto& c : keychain_cases) EXPECT_STREQ(c.error.what(), c.description);
  // Equal by status, whatever was being done.
  EXPECT_EQ(AmbrelKeyError::keychain(Step::Reading, -1), AmbrelKeyError::keychain(Step::Saving, -1));
  // The detail is left out of the comparison too: "a" and "b" differ only in the text shown.
  EXPECT_EQ(AmbrelKeyError::keychain(Step::Saving, -36, "a"), AmbrelKeyError::keychain(Step::Saving, -36, "b"));
  EXPECT_FALSE(AmbrelKeyError::keychain(Step::Saving, -1) == AmbrelKeyError::keychain(Step::Saving, -2));
  EXPECT_FALSE(AmbrelKeyError::no_account() == AmbrelKeyError::group_key_not_received());
}

}  // namespace
}  // namespace ambrel_hosting
