// The route value and its map, the address components and the jump-host hop.

#include <gtest/gtest.h>

#include <unordered_set>

#include <boost/asio/io_context.hpp>

#include "connection_samples.hpp"
#include "records/connection_components.hpp"
#include "records/server_route.hpp"
#include "records/ssh_jump_host.hpp"
#include "runtime/executor.hpp"

namespace {

using namespace records;
using ambrel_address::AmbrelAddress;
using Route = ServerRoute<std::string>;
using Mapped = diagnostics::Result<ServerRoute<int>, std::string>;

// Builds an address from a 32-byte key of one repeated byte, so equal fills give equal addresses
// and different fills different ones. The result is dereferenced unchecked, which relies on a key
// of this length being accepted.
AmbrelAddress address(std::uint8_t fill) {
  return *AmbrelAddress::fromHostKey(std::vector<std::uint8_t>(32, fill));
}

// `calls` grows over a whole test, so a test that maps more than once has to clear it before
// checking a later mapping.
class ServerRouteTest : public ::testing::Test {
 protected:
  // Maps `route` with a transform that records its calls and fails on "bad".
  Mapped map(const Route& route) {
    // Turns a hop into its length, which changes the element type from string to int: "ccc"
    // becomes 3. The hop is recorded before the check for "bad", so a failing hop appears in
    // `calls` too.
    auto transform = [this](const std::string& hop) -> runtime::Awaitable<diagnostics::Result<int, std::string>> {
      calls.push_back(hop);
      if (hop == "bad") co_return diagnostics::failure(std::string("refused: ") + hop);
      co_return static_cast<int>(hop.size());
    };
    return runtime::block_on(io, route.map(transform));
  }
  boost::asio::io_context io;
  std::vector<std::string> calls;
};

TEST_F(ServerRouteTest, MapTransformsHopsInOrderAndStopsAtTheFirstFailure) {
  auto direct = map(Route::direct());
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->isDirect());
  auto shared = map(Route::ambrel(address(1)));
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared->ambrelAddress(), address(1));
  auto none = map(Route::jumpHosts({}));
  ASSERT_TRUE(none);
  // An empty jump list still has a hops list after mapping. It stays a jump route with no hops and
  // doesn't turn into a direct one.
  ASSERT_TRUE(none->hops());
  EXPECT_TRUE(none->hops()->empty());
  EXPECT_TRUE(calls.empty());  // neither direct, ambrel nor an empty list calls the transform

  auto three = map(Route::jumpHosts({"a", "bb", "ccc"}));
  ASSERT_TRUE(three);
  EXPECT_EQ(*three->hops(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "bb", "ccc"}));

  calls.clear();
  auto failed = map(Route::jumpHosts({"x", "bad", "z"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "refused: bad");
  // "z" is missing because the failure on "bad" ends the mapping, and the hops already mapped are
  // discarded with it.
  EXPECT_EQ(calls, (std::vector<std::string>{"x", "bad"}));

  // The route is copied: it may go before the mapping is awaited.
  std::optional<Route> temporary = Route::jumpHosts({"aa"});
  // The lambda captures nothing. A coroutine reads captures through the lambda object, which here
  // is a temporary that ends with this statement, before the mapping is awaited.
  auto pending = temporary->map([](const std::string& hop) -> runtime::Awaitable<diagnostics::Result<int, std::string>> {
    co_return static_cast<int>(hop.size());
  });
  // Destroys the route while the mapping is still pending, so the result below must come from a
  // copy: "aa" gives 2.
  temporary.reset();
  auto later = runtime::block_on(io, std::move(pending));
  ASSERT_TRUE(later);
  EXPECT_EQ(*later->hops(), std::vector<int>{2});
}

// Order counts in a jump list, and an empty list is a different route from a direct one even
// though both name no hosts.
TEST(ServerRoute, EqualityAndCaseAccess) {
  EXPECT_EQ(Route::direct(), Route::direct());
  EXPECT_FALSE(Route::jumpHosts({"a", "b"}) == Route::jumpHosts({"b", "a"}));
  EXPECT_FALSE(Route::jumpHosts({}) == Route::direct());
  EXPECT_EQ(Route::ambrel(address(2)), Route::ambrel(address(2)));
  EXPECT_FALSE(Route::ambrel(address(2)) == Route::ambrel(address(3)));
  const auto& paths = Route::allCasePaths();
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0].name, "direct");
  EXPECT_EQ(paths[1].name, "jumpHosts");
  EXPECT_EQ(paths[2].name, "ambrel");
  EXPECT_EQ(sync_runtime_models::casePathOf(paths, Route::ambrel(address(1))).name, "ambrel");
  // The index 1 matches the place of jumpHosts in `paths`, checked above. Reordering the cases
  // would make this path address another one.
  sync_runtime_models::CasePath<Route, 1> hops{"jumpHosts"};
  EXPECT_EQ(hops.extract(Route::jumpHosts({"a"})), std::vector<std::string>{"a"});
  // Extracting from a route of another case gives an empty result, not an error; embed goes the
  // other way and builds a route from the list.
  EXPECT_FALSE(hops.extract(Route::direct()));
  EXPECT_EQ(hops.embed({"q"}), Route::jumpHosts({"q"}));
}

TEST(ConnectionComponents, EqualityAndHashingByTheirFields) {
  SSHConnectionComponents a{"host", std::nullopt, std::nullopt};
  SSHConnectionComponents b{"host", std::nullopt, std::nullopt};
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<SSHConnectionComponents>{}(a), std::hash<SSHConnectionComponents>{}(b));
  b.port = 22;
  EXPECT_FALSE(a == b);
  // Absent and present-but-zero are kept apart: port 0 isn't a missing port, and below an empty
  // user name isn't a missing one. Folding them together would merge distinct connections under
  // one key.
  SSHConnectionComponents zero{"host", 0, std::nullopt};
  EXPECT_FALSE(a == zero);
  SSHConnectionComponents empty_user{"host", std::nullopt, std::string()};
  EXPECT_FALSE(a == empty_user);
  SFTPConnectionComponents s1{"/a", "h", 22, "u"};
  SFTPConnectionComponents s2{"/b", "h", 22, "u"};
  EXPECT_FALSE(s1 == s2);
  // Canonically equivalent hosts are one key.
  std::unordered_set<VNCConnectionComponents> set{{"caf\xc3\xa9", 5900, std::nullopt}};
  // The lookup first goes by hash and then by equality, so both have to treat the two spellings of
  // the accented letter as one. The next line checks that dropping the accent still gives another
  // key.
  EXPECT_TRUE(set.contains({"cafe\xcc\x81", 5900, std::nullopt}));
  EXPECT_FALSE(set.contains({"cafe", 5900, std::nullopt}));
  std::unordered_set<RDPConnectionComponents> rdp{{"pc", std::nullopt, "u"}};
  EXPECT_TRUE(rdp.contains({"pc", std::nullopt, "u"}));
  EXPECT_FALSE(rdp.contains({"pc", std::nullopt, std::nullopt}));
}

// Two hosts are equal only if both the connection and the credential are. The steps change one
// part at a time: a credential on one side only, then just its label, then just the update time of
// the connection.
TEST(SSHJumpHostValue, ConnectionFirstThenCredential) {
  auto row = records_test::sample_ssh();
  CredentialMetadata credential{"k", CredentialKind::PrivateKey, CredentialAccessPolicy::Standard, "acct", "svc",
                                CredentialKeychainStoragePolicy::LocalDeviceOnly, "Key", std::nullopt, std::nullopt,
                                records_test::at_ms(1), records_test::at_ms(2)};
  SSHJumpHost a{row, std::nullopt};
  SSHJumpHost b{row, std::nullopt};
  EXPECT_EQ(a, b);
  b.credential = credential;
  EXPECT_FALSE(a == b);
  a.credential = credential;
  EXPECT_EQ(a, b);
  a.credential->label = "Other";
  EXPECT_FALSE(a == b);
  SSHJumpHost c{row, credential};
  c.connection.updatedAt += std::chrono::milliseconds(1);
  EXPECT_FALSE(c == b);
}

}  // namespace
