/*
 * Runs the secret store against a keyring daemon on a private bus and against its file fallback,
 * and pins what a caller sees of each. The store fixture sets the session bus address while it
 * builds the store's options, drives each coroutine to its end on one io_context, and keeps all
 * files below a temporary folder. The keyring fixture adds a daemon with an unlocked login
 * keyring. Which backend was used is read from backend() and from whether the "secrets" folder
 * exists.
 */
#include "secret_service/store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "bus_fixture/bus_fixture.hpp"
#include "coroutine_harness/drive.hpp"

// Each test needs a process of its own: GDBus keeps one session-bus connection
// per process, and a test's private bus is gone once the test ends (the store
// then reports the closed bus, as it should). ctest runs every test apart.

namespace {

using coroutine_harness::drive;
using secret_service::Access;
using secret_service::Attributes;
using secret_service::Backend;
using secret_service::SecretErrc;
using secret_service::SecretStore;

crypto::SecretBuffer secret(std::string_view s) {
  return crypto::SecretBuffer(crypto::ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
std::string text(const crypto::SecretBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

struct TempDir {
  TempDir() {
    // mkdtemp writes the final name over the X's, so it needs a mutable string. The pointer it
    // returns leads into `t`, and `path` copies the text before `t` goes away.
    std::string t = "/tmp/kestrune-secret-test-XXXXXX";
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

mode_t mode_of(const std::filesystem::path& p) {
  // lstat looks at a link itself and not at its target. The mask drops the file type bits: a plain
  // file's 0100600 becomes 0600, a folder's 040700 becomes 0700.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The match most tests use. It leaves out "accessPolicy", which is declared too, so a test can
// vary that attribute without changing which item is meant.
const Attributes kItem{{"service", "kestrune.test"}, {"account", "alice"}, {"storagePolicy", "localDeviceOnly"}};

class StoreFixture : public ::testing::Test {
 protected:
  // The store's session bus is the private one (or none at all).
  secret_service::StoreOptions options(const std::string& address) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The names listed here are the only declared attributes. The folder is named but not created,
    // so finding it later shows that the store wrote to the files.
    return {"com.brevanolt.kestrune.Test", {"service", "account", "storagePolicy", "accessPolicy"},
            temp.path / "secrets"};
  }
  void TearDown() override { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
  template <class T>
  auto run(runtime::Awaitable<T> op) {
    return drive(io, std::move(op));
  }

  // Members are destroyed in reverse order: the io_context, then the bus, and the folder last, so
  // the folder outlasts the bus.
  TempDir temp;
  bus_fixture::PrivateBus bus;
  boost::asio::io_context io;
};

// A gnome-keyring-daemon of the test's own, on the private bus, with its
// keyrings in the test's folder and its login keyring unlocked.
class KeyringTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    keyring = bus.start_keyring(temp.path);
  }
  // As a member of the derived class it is destroyed before the bus and the folder it was started
  // with.
  bus_fixture::Process keyring;
};

TEST_F(KeyringTest, StoresFindsReplacesAndRemoves) {
  SecretStore store(options(bus.address()));
  EXPECT_EQ(run(store.backend()).value(), Backend::SecretService);
  // Finding no match is a success with an empty list, not an error.
  EXPECT_TRUE(run(store.search(kItem))->empty());

  // Extra attributes are saved with the item but take no part in finding the one to replace.
  Attributes extra{{"accessPolicy", "standard"}};
  ASSERT_TRUE(run(store.store(kItem, extra, "Kestrune credential", secret("first"))));
  auto found = run(store.search(kItem));
  ASSERT_TRUE(found) << found.error().report();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(text((*found)[0].secret), "first");
  EXPECT_EQ((*found)[0].label, "Kestrune credential");
  EXPECT_EQ((*found)[0].attributes.at("accessPolicy"), "standard");
  EXPECT_EQ((*found)[0].attributes.at("account"), "alice");
  EXPECT_TRUE((*found)[0].created.has_value());

  // Same match, another access policy: the one item is replaced, not doubled.
  ASSERT_TRUE(run(store.store(kItem, {{"accessPolicy", "userPresence"}}, "Kestrune credential", secret("second"))));
  found = run(store.search(kItem));
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(text((*found)[0].secret), "second");
  EXPECT_EQ((*found)[0].attributes.at("accessPolicy"), "userPresence");

  // Another storage policy is another item.
  Attributes other = kItem;
  // "storagePolicy" belongs to the match, so with "iCloud" the store finds no item to replace and
  // adds one. The search by service alone then finds both, as a search may name fewer attributes
  // than the items carry.
  other["storagePolicy"] = "iCloud";
  ASSERT_TRUE(run(store.store(other, {}, "other", secret("third"))));
  EXPECT_EQ(run(store.search({{"service", "kestrune.test"}}))->size(), 2u);
  // With this access the item is still listed, but its secret comes back empty.
  auto without = run(store.search(kItem, Access{false, false}));
  ASSERT_EQ(without->size(), 1u);
  EXPECT_TRUE((*without)[0].secret.empty());

  // remove() answers how many items it took away: 1 here, then 0 for the repeat, which is no
  // error. The "iCloud" item does not match and stays.
  EXPECT_EQ(run(store.remove(kItem)).value(), 1u);
  EXPECT_TRUE(run(store.search(kItem))->empty());
  EXPECT_EQ(run(store.remove(kItem)).value(), 0u);
  EXPECT_EQ(run(store.search(other))->size(), 1u);
  // Nothing went to the fallback files.
  EXPECT_FALSE(std::filesystem::exists(temp.path / "secrets"));
}

TEST_F(KeyringTest, AStoreGoesOnWithTheKeyringAfterTheKeyringRestarted) {
  SecretStore store(options(bus.address()));
  ASSERT_TRUE(run(store.store(kItem, {}, "kept", secret("before"))));
  keyring.stop();
  // The old daemon must have given up the bus name before the next one starts, or the new one
  // could find it still owned. Both use the same folder, which is how the item outlives the
  // restart; the same store object is used throughout.
  ASSERT_TRUE(bus.wait_for_owner("org.freedesktop.secrets", false));
  keyring = bus.start_keyring(temp.path);

  auto found = run(store.search(kItem));
  ASSERT_TRUE(found) << found.error().report();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(text((*found)[0].secret), "before");
  ASSERT_TRUE(run(store.store(kItem, {}, "kept", secret("after"))));
  EXPECT_EQ(text(run(store.search(kItem))->at(0).secret), "after");
  EXPECT_FALSE(std::filesystem::exists(temp.path / "secrets"));
}

TEST_F(KeyringTest, SeveralMatchesAreAnErrorNeverTheFirst) {
  SecretStore store(options(bus.address()));
  // Items that differ only in an attribute outside the match.
  for (const char* policy : {"standard", "userPresence"}) {
    // Here the policy goes into the match itself. The second round looks for "userPresence", does
    // not find the "standard" item, and so adds another instead of replacing it.
    Attributes full = kItem;
    full["accessPolicy"] = policy;
    ASSERT_TRUE(run(store.store(full, {}, "dup", secret(policy))));
  }
  // kItem says nothing of the access policy, so it matches both items and the store cannot tell
  // which to replace.
  auto write = run(store.store(kItem, {}, "dup", secret("x")));
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().is(SecretErrc::Duplicate));
  EXPECT_EQ(secret_service::status_code(write.error()), -25299);
  // The refused write left both items in place. remove() has no such limit: it takes every match
  // and answers 2.
  EXPECT_EQ(run(store.search(kItem))->size(), 2u);
  EXPECT_EQ(run(store.remove(kItem)).value(), 2u);
}

TEST_F(KeyringTest, ALockedKeyringIsAnErrorAndNothingIsCreated) {
  SecretStore store(options(bus.address()));
  ASSERT_TRUE(run(store.store(kItem, {}, "locked", secret("kept"))));
  // Locked only after the first store, since that one has to create its item in an open keyring.
  bus.lock_login_keyring();
  auto read = run(store.search(kItem));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(SecretErrc::Locked)) << read.error().report();
  EXPECT_EQ(secret_service::status_code(read.error()), -25308);
  // Attributes stay readable without the secrets.
  EXPECT_EQ(run(store.search(kItem, Access{false, false}))->size(), 1u);

  // No item has the account "bob", so this write would have to create one. The search without
  // secrets works on a locked keyring, so its empty result shows that no partial item was left
  // behind.
  Attributes fresh = kItem;
  fresh["account"] = "bob";
  auto write = run(store.store(fresh, {}, "new", secret("never")));
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().is(SecretErrc::Locked));
  EXPECT_TRUE(run(store.search(fresh, Access{false, false}))->empty());
  auto removal = run(store.remove(kItem));
  ASSERT_FALSE(removal);
  EXPECT_TRUE(removal.error().is(SecretErrc::Locked));
  // No fall back to files after the service's errors.
  EXPECT_FALSE(std::filesystem::exists(temp.path / "secrets"));
}

TEST_F(KeyringTest, UndeclaredAttributesAreRefused) {
  SecretStore store(options(bus.address()));
  // "colour" is not among the names given in options(). The keyring is running and unlocked, so
  // the refusal comes from the attribute alone.
  auto r = run(store.store({{"colour", "blue"}}, {}, "x", secret("x")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(SecretErrc::InvalidAttributes));
}

// A keyring as the bus starts it on demand: no login keyring, so no default
// collection to create items in. The files serve until a keyring exists.
TEST_F(StoreFixture, AKeyringWithoutADefaultCollectionLeavesTheItemsToTheFiles) {
  // With `false` the daemon runs without a login keyring. A service on the bus is therefore not
  // enough for the store to choose it.
  auto fresh = bus.start_keyring(temp.path, false);
  SecretStore store(options(bus.address()));
  EXPECT_EQ(run(store.backend()).value(), Backend::Files);
  auto stored = run(store.store(kItem, {}, "label", secret("kept")));
  ASSERT_TRUE(stored) << stored.error().report();
  auto found = run(store.search(kItem));
  ASSERT_TRUE(found) << found.error().report();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(text((*found)[0].secret), "kept");
  EXPECT_TRUE(std::filesystem::exists(temp.path / "secrets"));

  // Once the keyring has its login keyring, it serves again.
  fresh.stop();
  ASSERT_TRUE(bus.wait_for_owner("org.freedesktop.secrets", false));
  // Clears the first daemon's leftovers before the second starts. The store's own "secrets" folder
  // lies beside this one and is not touched.
  std::filesystem::remove_all(temp.path / "data");
  auto keyring = bus.start_keyring(temp.path);
  // The same store object answered Files before, so the choice is not fixed at first use. The item
  // saved in the files is not carried over: the search now asks the keyring alone and finds
  // nothing.
  EXPECT_EQ(run(store.backend()).value(), Backend::SecretService);
  EXPECT_TRUE(run(store.search(kItem))->empty());
}

using FileStoreTest = StoreFixture;

// The private bus runs here, but no keyring is started on it.
TEST_F(FileStoreTest, WithoutAServiceItemsLiveInPrivateFiles) {
  SecretStore store(options(bus.address()));
  EXPECT_EQ(run(store.backend()).value(), Backend::Files);
  ASSERT_TRUE(run(store.store(kItem, {{"accessPolicy", "standard"}}, "label", secret("one"))));
  const auto dir = temp.path / "secrets";
  EXPECT_EQ(mode_of(dir), 0700u);
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  // One item makes one file, so files[0] is the item just stored.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(mode_of(files[0]), 0600u);

  ASSERT_TRUE(run(store.store(kItem, {{"accessPolicy", "userPresence"}}, "label", secret("two"))));
  auto found = run(store.search(kItem));
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(text((*found)[0].secret), "two");
  EXPECT_EQ((*found)[0].attributes.at("accessPolicy"), "userPresence");
  // "xdg:schema" is the attribute under which libsecret keeps a schema's name; it must not show up
  // among the caller's own.
  EXPECT_EQ((*found)[0].attributes.count("xdg:schema"), 0u);

  // A file that does not decode is passed over and left as it is.
  { std::ofstream(dir / "garbage") << "not a secret"; }
  ::chmod((dir / "garbage").c_str(), 0600);
  // The garbage file got mode 0600 so that only its content is at issue. With a wider mode the
  // search would fail with InsecureStore instead of passing it over.
  EXPECT_EQ(run(store.search(kItem))->size(), 1u);
  EXPECT_EQ(run(store.remove(kItem)).value(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir / "garbage"));
  EXPECT_TRUE(run(store.search(kItem))->empty());
}

TEST_F(FileStoreTest, NoBusAtAllUsesTheFilesToo) {
  // Unlike the tests above, the connection itself fails here, as no socket exists at this path.
  SecretStore store(options("unix:path=/nonexistent/kestrune-test-bus"));
  EXPECT_EQ(run(store.backend()).value(), Backend::Files);
  ASSERT_TRUE(run(store.store(kItem, {}, "label", secret("x"))));
  EXPECT_EQ(run(store.search(kItem))->size(), 1u);
}

TEST_F(FileStoreTest, FilesNotPrivateToThisUserAreRefused) {
  SecretStore store(options(bus.address()));
  ASSERT_TRUE(run(store.store(kItem, {}, "label", secret("x"))));
  const auto dir = temp.path / "secrets";
  auto file = std::filesystem::directory_iterator(dir)->path();

  ::chmod(file.c_str(), 0644);
  // One file that others can read fails the whole search; it is not skipped as an undecodable one
  // is. Each mode is put back before the next case, so every refusal has a single cause.
  auto r = run(store.search(kItem));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(SecretErrc::InsecureStore));
  ::chmod(file.c_str(), 0600);

  ::chmod(dir.c_str(), 0755);
  r = run(store.search(kItem));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(SecretErrc::InsecureStore));
  ::chmod(dir.c_str(), 0700);

  // A link in place of the folder.
  std::filesystem::rename(dir, temp.path / "real");
  // The real folder is 0700 and its file 0600 again, so the link is all that is left to refuse.
  std::filesystem::create_directory_symlink(temp.path / "real", dir);
  r = run(store.search(kItem));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(SecretErrc::InsecureStore));
}

}  // namespace
