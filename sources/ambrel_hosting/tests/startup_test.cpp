// Start-up: the product's identity, the hosting errors, the one-copy lock,
// the shared values' defaults and the clearing of a stale published host.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ambrel_core_bindings/objects.hpp"
#include "ambrel_hosting/ambrel_helper_error.hpp"
#include "ambrel_hosting/ambrel_installation.hpp"
#include "ambrel_hosting/helper_host_cleanup.hpp"
#include "ambrel_hosting/instance_lock.hpp"
#include "ambrel_hosting/shared_state.hpp"
#include "bus_fixture/bus_fixture.hpp"
#include "coroutine_harness/runtime_test.hpp"
#include "dependencies/dependencies.hpp"
#include "fake_keychain.hpp"
#include "test_ca/test_ca.hpp"
#include "user_defaults/user_defaults.hpp"

namespace ambrel_hosting {
namespace {

using ambrel_directory_store::AmbrelService;

// The identifier and account are compared with literals, so a change to either has to be made here
// as well.
TEST(InstallationTest, TheStandaloneIdentityAndAccountAreFixed) {
  EXPECT_EQ(AmbrelInstallation::standalone_bundle_identifier(), "com.brevanolt.kestrune.Ambrel");
  EXPECT_EQ(AmbrelInstallation::standalone_account(), "a2VzdHJ1bmUuYW1icmVsLnRoaXMtbWFj");
  // This compares addresses, not text: both calls must return a reference to one and the same
  // string, so a version that built a new string for each call would not pass.
  EXPECT_EQ(&AmbrelInstallation::standalone_account(), &AmbrelInstallation::standalone_account());
  EXPECT_TRUE(AmbrelInstallation::is_standalone());

  // The match is on the whole identifier and is case-sensitive. A longer name, a lower-case
  // variant, a bare prefix, an empty string and no identifier are all refused.
  const struct {
    std::optional<std::string_view> identifier;
    bool standalone;
  } cases[] = {
      {"com.brevanolt.kestrune.Ambrel", true},     {"com.brevanolt.kestrune.AmbrelHelper", false},
      {"com.brevanolt.kestrune.ambrel", false},    {"com.brevanolt.kestrune", false},
      {"", false},                                 {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AmbrelInstallation::is_standalone_identifier(c.identifier), c.standalone)
        << c.identifier.value_or("<none>");
  }
}

// The texts are written out in full because they are sentences for the user; a change of wording
// must be made here too.
TEST(HelperErrorTest, EachCaseHasItsTextAndEqualsOnlyItself) {
  using C = AmbrelHelperError::Case;
  const std::pair<C, std::string> cases[] = {
      {C::EndpointClosed, "Kestrune Ambrel stopped reaching the network."},
      {C::Missing, "Kestrune Ambrel is missing from this copy of Kestrune. Reinstall Kestrune."},
      {C::NeedsApproval, "Allow Kestrune Ambrel to start at login in your desktop\u2019s settings."},
      {C::NotHosting, "Kestrune Ambrel didn\u2019t start. Try turning Ambrel off and on again."},
  };
  for (const auto& [c, text] : cases) {
    EXPECT_EQ(std::string(AmbrelHelperError(c).what()), text);
    // Each of the four cases is compared with all four, sixteen comparisons in which only the four
    // on the diagonal may be equal.
    for (const auto& [other, unused] : cases) EXPECT_EQ(AmbrelHelperError(c) == AmbrelHelperError(other), c == other);
  }
}

// The settings file lies in a new temporary folder, so the first three reads find nothing stored
// and show the defaults: not paused, menu bar item on, no helper host.
TEST(SharedStateTest, DefaultsAndStoredValuesOfTheKeys) {
  test_ca::TempDir dir;
  user_defaults::UserDefaults defaults(dir.path() / "settings.json");
  EXPECT_FALSE(paused(defaults));
  EXPECT_TRUE(menu_bar_item(defaults));
  EXPECT_EQ(helper_host(defaults), std::nullopt);

  // Both values are the opposite of their defaults, so the reads below can only pass if they come
  // from the store.
  defaults.set(kPausedKey, true);
  defaults.set(kMenuBarItemKey, false);
  EXPECT_TRUE(paused(defaults));
  EXPECT_FALSE(menu_bar_item(defaults));
  // A value of another type reads as the default.
  defaults.set(kPausedKey, "yes");
  // The key held true just before, so false here shows that the mistyped value falls back to the
  // default and not to the last good value.
  EXPECT_FALSE(paused(defaults));

  // A host is read only from a JSON object in which both members are strings. A missing member, a
  // number, an array or text that is not JSON reads as none instead of throwing.
  const struct {
    std::string json;
    std::optional<AmbrelHelperHost> read;
  } hosts[] = {
      {R"({"account":"a","host":"h"})", AmbrelHelperHost{"a", "h"}},
      {R"({"account":"a"})", std::nullopt},
      {R"({"account":"a","host":7})", std::nullopt},
      {R"(["a","h"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& h : hosts) {
    // Every row overwrites the same key. The first row leaves a valid host behind, so the none
    // expected from the second also shows that the earlier value does not linger.
    defaults.set_data(kHelperHostKey, std::vector<std::uint8_t>(h.json.begin(), h.json.end()));
    EXPECT_EQ(helper_host(defaults), h.read) << h.json;
  }
}

// A session is identified by guest and service together. No guest name and an empty guest name are
// different guests, so a session without one must not be folded into a guest whose name is blank.
TEST(SharedStateTest, OpenSessionsCompareByGuestAndService) {
  const AmbrelOpenSession owner{std::nullopt, AmbrelService::Ssh};
  const AmbrelOpenSession unnamed{"", AmbrelService::Ssh};
  const AmbrelOpenSession ann{"Ann", AmbrelService::Ssh};
  const AmbrelOpenSession ann_screen{"Ann", AmbrelService::ScreenSharing};
  EXPECT_NE(owner, unnamed);
  EXPECT_NE(ann, ann_screen);
  EXPECT_EQ(ann, (AmbrelOpenSession{"Ann", AmbrelService::Ssh}));
  // Six entries go in, with ann and owner twice each, and four remain. This needs the hash to
  // agree with equality.
  std::unordered_set<AmbrelOpenSession> set{owner, unnamed, ann, ann_screen, ann, owner};
  EXPECT_EQ(set.size(), 4u);

  // This object is shared by the whole process, so the test ends by exchanging in an empty list to
  // leave nothing for other tests.
  auto& sessions = OpenSessions::shared();
  std::vector<std::vector<AmbrelOpenSession>> seen;
  auto stop = sessions.observe([&](const auto& s) { seen.push_back(s); });
  sessions.exchange({ann});
  // An exchange hands back the list it replaced, here the one holding ann, while the observer is
  // given the new list.
  EXPECT_EQ(sessions.exchange({}), std::vector<AmbrelOpenSession>{ann});
  stop();
  // The observer has ended, so these two exchanges add nothing and seen keeps its two entries: the
  // list with ann, then the empty one.
  sessions.exchange({owner});
  sessions.exchange({});
  EXPECT_EQ(seen, (std::vector<std::vector<AmbrelOpenSession>>{{ann}, {}}));
}

// A published host is removed only when it carries this account and its address is not the one
// derived from the stored host key. With no stored key there is no address to match, so even the
// otherwise correct one goes, while another account's value stays in either case.
TEST(HelperHostCleanupTest, OnlyThisAccountsValueThatIsNotItsHostKeysAddressGoes) {
  const std::string account = AmbrelInstallation::standalone_account();
  // The stored key is a private key, so its address comes from the public key computed from it.
  // The other address is made straight from 32 different bytes and therefore cannot match.
  const Bytes host_key(32, 7);
  const auto own = ambrel_address::AmbrelAddress::fromHostKey(ambrel_core_bindings::public_key(host_key))->host();
  const auto other = ambrel_address::AmbrelAddress::fromHostKey(Bytes(32, 9))->host();

  const struct {
    const char* name;
    bool stored_key;
    std::optional<AmbrelHelperHost> planted;
    bool removed;
  } cases[] = {
      {"nothing published", true, std::nullopt, false},
      {"this account at its key's address", true, AmbrelHelperHost{account, own}, false},
      {"this account at another address", true, AmbrelHelperHost{account, other}, true},
      {"this account without a stored key", false, AmbrelHelperHost{account, own}, true},
      {"another account", false, AmbrelHelperHost{"b3RoZXI=", other}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeychain keychain;
    // The key is planted directly in the fake's items and not through its client, so the write
    // count checked below starts at zero.
    if (c.stored_key) keychain.items[{AmbrelKeyItem::Host, account}] = {account, host_key, keychain.now};
    dependencies::TestScope scope;
    scope.set(keychain.client());
    test_ca::TempDir dir;
    user_defaults::UserDefaults defaults(dir.path() / "settings.json");
    publish_helper_host(defaults, c.planted);

    EXPECT_EQ(clear_stale_helper_host(defaults, account), c.removed);
    // A value that is kept must also be unchanged, so it is compared with what was planted and not
    // merely checked for presence.
    EXPECT_EQ(helper_host(defaults), c.removed ? std::nullopt : c.planted);
    EXPECT_EQ(keychain.writes, 0);  // the cleanup never makes a key
  }
}

class InstanceLockTest : public coroutine_harness::RuntimeTest {
 protected:
  // Runs one claim to its end on the test's executor and returns the lock, or none when the claim
  // was refused.
  std::optional<InstanceLock> acquire(const std::optional<std::filesystem::path>& file, const std::string& bus) {
    // The outer optional says whether the coroutine finished, the inner one whether it got the
    // lock. With a single optional, a refusal would look like a claim still running.
    std::optional<std::optional<InstanceLock>> out;
    // The lambda takes what it needs as parameters, which are copied into the coroutine's frame.
    // Captures would stay in the temporary closure, which is gone once this statement ends,
    // although the coroutine may still be suspended.
    boost::asio::co_spawn(
        ex(),
        [](std::optional<std::optional<InstanceLock>>* into, std::optional<std::filesystem::path> path,
           std::string address, runtime::Executor on) -> runtime::Awaitable<void> {
          auto claim = InstanceLock::acquire(path, dbus::BusAddress::at(address), on);
          auto lock = co_await std::move(claim);
          into->emplace(std::move(lock));
        }(&out, file, bus, ex()),
        boost::asio::detached);
    EXPECT_TRUE(settle([&] { return out.has_value(); }));
    return out ? std::move(*out) : std::nullopt;
  }
};

// A copy needs both the file and the bus name, so holding either one is enough to refuse the next.
// The first lock stays alive through all four refusals.
TEST_F(InstanceLockTest, ASecondCopyIsRefusedByEitherClaim) {
  bus_fixture::PrivateBus bus;
  bus_fixture::PrivateBus other_bus;
  test_ca::TempDir dir;
  const auto file = dir.path() / "kestrune-ambrel" / "instance.lock";
  const auto other_file = dir.path() / "elsewhere" / "instance.lock";

  auto first = acquire(file, bus.address());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->holds_file());
  EXPECT_TRUE(first->holds_name());
  EXPECT_TRUE(bus.has_owner(std::string(InstanceLock::kBusName)));
  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the lock's folder is open to its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_FALSE(acquire(file, bus.address())) << "same file, same bus";
  // The name is free on the other bus, so only the file can refuse this copy; in the next check
  // the file is free and only the name can.
  EXPECT_FALSE(acquire(file, other_bus.address())) << "same file, another bus";
  EXPECT_FALSE(acquire(other_file, bus.address())) << "another file, same bus";
  EXPECT_FALSE(acquire(std::nullopt, bus.address())) << "no runtime directory, same bus";
  // A refused copy kept nothing: the other bus's name and the other file are free.
  EXPECT_FALSE(other_bus.has_owner(std::string(InstanceLock::kBusName)));

  first.reset();  // the connection closes on its strand, which this test drives
  // The name is given up asynchronously, so the test waits until the bus reports no owner.
  // Claiming earlier could be refused by the old connection.
  EXPECT_TRUE(settle([&] { return !bus.has_owner(std::string(InstanceLock::kBusName)); }));
  auto again = acquire(file, bus.address());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->holds_file());
  EXPECT_TRUE(again->holds_name());
}

// No socket exists at this bus path, so the name cannot be claimed. That does not fail the claim:
// the lock is granted on the file alone, and a second copy is still refused by it.
TEST_F(InstanceLockTest, WithoutABusTheFileAloneDecides) {
  test_ca::TempDir dir;
  const auto file = dir.path() / "kestrune-ambrel" / "instance.lock";
  const std::string no_bus = "unix:path=" + (dir.path() / "no-bus").string();
  auto first = acquire(file, no_bus);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->holds_file());
  EXPECT_FALSE(first->holds_name());
  EXPECT_FALSE(acquire(file, no_bus));
}

TEST_F(InstanceLockTest, WithoutARuntimeFolderTheLockLivesBesideTheKeys) {
  test_ca::TempDir dir;
  // The value is copied because the pointer from getenv may become invalid once the variable is
  // set again. None records that it was unset, which is different from empty.
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto runtime_dir = saved("XDG_RUNTIME_DIR");
  const auto data_home = saved("XDG_DATA_HOME");
  const auto home = saved("HOME");
  // The folders are tried in the order runtime, data, then .local/share under home. In the third
  // row the runtime folder is the relative path "run", which is passed over, and with no data
  // folder the result lies under home. With none of them set there is no path.
  const struct {
    const char* name;
    std::optional<std::string> runtime_dir, data_home, home;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {"runtime folder", (dir.path() / "run").string(), (dir.path() / "data").string(), (dir.path() / "home").string(),
       dir.path() / "run/kestrune-ambrel/instance.lock"},
      {"data folder", std::nullopt, (dir.path() / "data").string(), (dir.path() / "home").string(),
       dir.path() / "data/kestrune-ambrel/instance.lock"},
      {"relative runtime folder, home only", "run", std::nullopt, (dir.path() / "home").string(),
       dir.path() / "home/.local/share/kestrune-ambrel/instance.lock"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  const auto put = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("XDG_RUNTIME_DIR", c.runtime_dir);
    put("XDG_DATA_HOME", c.data_home);
    put("HOME", c.home);
    EXPECT_EQ(InstanceLock::default_path(), c.expected);
  }
  // Only the home folder is left set, and nothing has been created inside it yet.
  put("XDG_RUNTIME_DIR", std::nullopt);
  put("XDG_DATA_HOME", std::nullopt);
  put("HOME", (dir.path() / "home").string());
  // The folders above it are made as needed (a fresh home has no ~/.local/share), its own private.
  const auto file = InstanceLock::default_path();
  const std::string no_bus = "unix:path=" + (dir.path() / "no-bus").string();
  auto first = acquire(file, no_bus);
  // The environment is restored before the first ASSERT, because a fatal failure returns from the
  // test at once and would leave later tests with the temporary folders.
  put("XDG_RUNTIME_DIR", runtime_dir);
  put("XDG_DATA_HOME", data_home);
  put("HOME", home);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->holds_file());
  struct stat st {};
  ASSERT_EQ(::stat(file->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(acquire(file, no_bus));
}

// The helper is detected purely by its name having an owner on the bus, so a mock process that
// owns the name can stand in for it.
TEST_F(InstanceLockTest, TheMainProductsHelperIsSeenByItsName) {
  bus_fixture::PrivateBus bus;
  const auto ask = [&] {
    std::optional<bool> running;
    boost::asio::co_spawn(
        ex(),
        [](std::optional<bool>* into, std::string address, runtime::Executor on) -> runtime::Awaitable<void> {
          auto question = InstanceLock::main_product_helper_running(dbus::BusAddress::at(address), on);
          *into = co_await std::move(question);
        }(&running, bus.address(), ex()),
        boost::asio::detached);
    EXPECT_TRUE(settle([&] { return running.has_value(); }));
    // A question that never finished also gives false here, but the expectation above has then
    // already failed the test.
    return running.value_or(false);
  };
  // Asked before the mock starts, this shows that the true below is caused by the name appearing.
  EXPECT_FALSE(ask());
  auto helper = bus.start({bus_fixture::kDebianPython, "-m", "dbusmock", "com.brevanolt.kestrune.AmbrelHelper",
                           "/", "com.brevanolt.kestrune.AmbrelHelper"},
                          "com.brevanolt.kestrune.AmbrelHelper");
  EXPECT_TRUE(ask());
}

}  // namespace
}  // namespace ambrel_hosting
