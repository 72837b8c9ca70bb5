#include "security_feature/credential_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include <boost/asio/io_context.hpp>

#include "bus_fixture/bus_fixture.hpp"
#include "coroutine_harness/drive.hpp"
#include "diagnostics/issue.hpp"
#include "runtime/executor.hpp"

// Tests with a keyring need a process of their own (GDBus keeps one session
// connection per process); ctest runs every test apart.

namespace {

using namespace security_feature;
using records::CredentialAccessPolicy;
using records::CredentialKeychainStoragePolicy;

CredentialSecret secret(std::string_view s) {
  return {crypto::SecretBuffer(crypto::ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()))};
}
std::string text(const CredentialSecret& s) {
  return std::string(reinterpret_cast<const char*>(s.data.data()), s.data.size());
}
CredentialKeychainReference ref(CredentialAccessPolicy a, std::string account,
                                CredentialKeychainStoragePolicy s = CredentialKeychainStoragePolicy::LocalDeviceOnly) {
  return {a, std::move(account), "kestrune.ssh", s};
}

TEST(CredentialSecrets, NeverPrintTheirBytes) {
  std::ostringstream out;
  out << secret("hunter2");
  EXPECT_EQ(out.str(), "CredentialSecret(data: <redacted>)");
  EXPECT_EQ(::testing::PrintToString(secret("hunter2")).find("hunter2"), std::string::npos);
  EXPECT_EQ(secret("a"), secret("a"));
  EXPECT_FALSE(secret("a") == secret("b"));
}

TEST(CredentialReferences, EqualityAndHash) {
  auto a = ref(CredentialAccessPolicy::Standard, "caf\u00e9");
  auto b = ref(CredentialAccessPolicy::Standard, "cafe\u0301");
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<CredentialKeychainReference>{}(a), std::hash<CredentialKeychainReference>{}(b));
  EXPECT_FALSE(a == ref(CredentialAccessPolicy::UserPresence, "caf\u00e9"));
  EXPECT_FALSE(a == ref(CredentialAccessPolicy::Standard, "caf\u00e9", CredentialKeychainStoragePolicy::ICloud));
}

TEST(InMemoryCredentials, KeyedByAccountServiceAndStoragePolicy) {
  boost::asio::io_context io;
  auto run = [&](auto op) { return runtime::block_on(io, std::move(op)); };
  auto c = CredentialClient::inMemory();
  auto standard = ref(CredentialAccessPolicy::Standard, "alice");
  auto presence = ref(CredentialAccessPolicy::UserPresence, "alice");
  auto icloud = ref(CredentialAccessPolicy::Standard, "alice", CredentialKeychainStoragePolicy::ICloud);
  EXPECT_FALSE(run(c.load(standard)));
  EXPECT_FALSE(run(c.exists(standard)));
  run(c.save(standard, secret("one")));
  EXPECT_EQ(text(*run(c.load(presence))), "one");  // the access policy does not key
  run(c.save(presence, secret("two")));
  EXPECT_EQ(text(*run(c.load(standard))), "two");
  EXPECT_FALSE(run(c.exists(icloud)));  // the storage policy does
  auto copy = c;                         // copies share the store
  run(copy.deleteItem(standard));
  EXPECT_FALSE(run(c.exists(standard)));
  run(c.deleteItem(standard));  // deleting nothing is no error
  auto none = CredentialClient::noop();
  run(none.save(standard, secret("x")));
  EXPECT_FALSE(run(none.load(standard)));
  EXPECT_FALSE(run(none.exists(standard)));
}

TEST(CredentialSecretClients, TheTestValueReportsEachCall) {
  boost::asio::io_context io;
  diagnostics::IssueCapture issues;
  auto c = CredentialSecretClient::test_value();
  EXPECT_FALSE(runtime::block_on(io, c.load(ref(CredentialAccessPolicy::Standard, "a"))));
  EXPECT_FALSE(runtime::block_on(io, c.load(ref(CredentialAccessPolicy::Standard, "a"))));
  EXPECT_EQ(issues.count(), 2u);
  EXPECT_TRUE(issues.contains("Unimplemented: 'CredentialSecretClient.load'"));
}

struct TempDir {
  TempDir() {
    std::string t = "/tmp/kestrune-credential-test-XXXXXX";
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// The live store on a private bus: with a keyring of the test's own, or none.
class LiveCredentialTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    if (GetParam()) keyring = bus.start_keyring(temp.path);
    LocalAuthenticationClient auth{
        .authenticate = [this](std::string) -> runtime::Awaitable<bool> {
          ++asked;
          co_return owner_confirms;
        },
        .authenticateOwner = [this](std::string) -> runtime::Awaitable<bool> {
          ++asked;
          co_return owner_confirms;
        },
    };
    client = CredentialClient::secretService({false, temp.path / "fallback", auth});
  }
  void TearDown() override { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
  template <class T>
  runtime::ValueOf<T> run(runtime::Awaitable<T> op) {
    return coroutine_harness::drive(io, std::move(op));
  }

  TempDir temp;
  bus_fixture::PrivateBus bus;
  bus_fixture::Process keyring;
  boost::asio::io_context io;
  int asked = 0;
  bool owner_confirms = true;
  CredentialClient client;
};

TEST_P(LiveCredentialTest, SavesLoadsAndDeletes) {
  auto standard = ref(CredentialAccessPolicy::Standard, "caf\u00e9");
  EXPECT_FALSE(run(client.exists(standard)));
  EXPECT_FALSE(run(client.load(standard)));
  run<void>(client.save(standard, secret("one")));
  EXPECT_TRUE(run(client.exists(ref(CredentialAccessPolicy::Standard, "cafe\u0301"))));  // NFC addresses the item
  EXPECT_EQ(text(*run(client.load(standard))), "one");
  EXPECT_EQ(asked, 0);
  // Saving under user presence replaces the one item; reading it then asks the owner.
  run<void>(client.save(ref(CredentialAccessPolicy::UserPresence, "caf\u00e9"), secret("two")));
  EXPECT_EQ(text(*run(client.load(standard))), "two");
  EXPECT_EQ(asked, 1);
  owner_confirms = false;
  EXPECT_THROW(run(client.load(standard)), CredentialClientError);
  run<void>(client.deleteItem(standard));
  EXPECT_FALSE(run(client.exists(standard)));
  EXPECT_EQ(std::filesystem::exists(temp.path / "fallback"), !GetParam());
}

INSTANTIATE_TEST_SUITE_P(KeyringOrFiles, LiveCredentialTest, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "Keyring" : "Files"; });

}  // namespace
