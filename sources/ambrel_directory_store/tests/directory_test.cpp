/*
 * Checks the directory layer above the records: the text of the store keys, the decoding of a
 * whole snapshot, the client's publish and remove calls, and the shared value that follows the
 * store. The fixture runs a client over an in-memory store and counts that store's notifications,
 * so tests see both what is stored and how often observers are told. The last test uses the
 * dependency defaults instead, where each client operation reports itself as unimplemented.
 */
#include <gtest/gtest.h>

#include "ambrel_directory_store/directory.hpp"
#include "dependencies/dependencies.hpp"
#include "diagnostics/issue.hpp"

namespace ambrel_directory_store {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A host key of 32 equal bytes, so equal fills give equal addresses and different fills stand for
// different hosts.
AmbrelAddress address(std::uint8_t fill) {
  return *AmbrelAddress::fromHostKey(Bytes(32, fill));
}
AmbrelHostEntry host(std::string mac, std::uint8_t fill, std::string name = "n") {
  return {std::move(mac), address(fill), std::move(name), std::nullopt, {AmbrelService::Ssh}};
}
Bytes json_bytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

TEST(DirectoryKeysTest, KeyTexts) {
  const auto a = address(1);
  EXPECT_EQ(key_of(host("mac-7", 1)), "ambrel-mac-mac-7");
  EXPECT_EQ(grant_key_of(a), "ambrel-grant-" + a.host());
  // Bytes are written as two lower-case digits each, with the leading zero kept: 0x0a, 0xff gives
  // "0aff".
  EXPECT_EQ(key_of(AmbrelPendingRemoval{a, {0x0a, 0xff}}), "ambrel-removal-" + a.host() + "-0aff");
  EXPECT_EQ(key_of(AmbrelRetirement{a, {1, 2}}), "ambrel-retire-" + a.host() + "-0102");
  // A long statement is cut in the key: of these 96 bytes, only 32 bytes' worth of hex appears.
  Bytes statement(96, 0xab);
  const auto key = key_of(AmbrelRetirement{a, statement});
  EXPECT_EQ(key, "ambrel-retire-" + a.host() + "-" + lowercase_hex(Bytes(32, 0xab)));
  // Byte 40 lies past the part that the key uses, so changing it must leave the key the same.
  statement[40] = 0;
  EXPECT_EQ(key_of(AmbrelRetirement{a, statement}), key);
  EXPECT_EQ(lowercase_hex({}), "");
}

TEST(DirectoryDecodingTest, SnapshotsDecodeInKeyOrder) {
  EXPECT_EQ(decode_directory_entries({}), AmbrelDirectoryEntries{});
  const auto early = host("a-mac", 1, "early");
  const auto other = host("b-mac", 2, "other");
  const auto late = host("c-mac", 1, "late");
  const AmbrelPendingRemoval removal{address(1), Bytes(32, 5)};
  // The literal is out of order on purpose to the eye only: decoding goes by key. "ambrel-mac-a"
  // and "ambrel-mac-c" share address 1, so the later one replaces the earlier in its place, ahead
  // of "ambrel-mac-b".
  const StoreValues snapshot = {
      {"ambrel-mac-c", json_bytes(to_json(late))},
      {"ambrel-mac-a", json_bytes(to_json(early))},
      {"ambrel-mac-b", json_bytes(to_json(other))},
      {"ambrel-removal-1", json_bytes(to_json(removal))},
      {"ambrel-removal-2", json_bytes(to_json(removal))},
      {"ambrel-grant-bad", json_bytes("not json")},
      {"ambrel-grant-not-a-grant", json_bytes(to_json(removal))},
      {"unrelated", json_bytes("whatever")},
  };
  diagnostics::IssueCapture issues;
  const auto entries = decode_directory_entries(snapshot);
  EXPECT_EQ(entries.hosts, (std::vector{late, other}));  // the later key's entry, at the earlier key's place
  // Removals are not merged the way hosts are: two keys with the same record give two entries.
  EXPECT_EQ(entries.pending_removals, (std::vector{removal, removal}));
  EXPECT_TRUE(entries.guest_grants.empty());
  // One issue for the grant that is not JSON and one for the removal stored under a grant key,
  // which has no name. The unrelated key is passed over without a report.
  EXPECT_EQ(issues.count(), 2u);
}

// Members are built in the order declared, which matters here: the client needs the store, and the
// observer writes to the counter. The destructor cancels the observer first, because its callback
// captures this.
class DirectoryClientTest : public ::testing::Test {
 protected:
  AmbrelDirectoryStoreClient store_ = AmbrelDirectoryStoreClient::in_memory();
  AmbrelDirectoryClient client_ = AmbrelDirectoryClient::backed_by(store_);
  int notified_ = 0;
  std::function<void()> cancel_ = store_.observe([this] { ++notified_; });
  ~DirectoryClientTest() override { cancel_(); }
};

TEST_F(DirectoryClientTest, RemovingAHostRemovesEveryEntryOfItsAddress) {
  client_.publishHost(host("one", 1));
  // Goes straight to the store to give address 1 a second entry under another key.
  store_.set("ambrel-mac-two", json_bytes(to_json(host("two", 1))));
  client_.publishHost(host("three", 3));
  store_.set("ambrel-mac-bad", json_bytes("{"));
  // Clears the count left by the setup, so that only the removals below are measured.
  notified_ = 0;
  client_.removeHost(address(9));
  // No host has address 9, so nothing is removed and nobody is notified.
  EXPECT_EQ(notified_, 0);
  client_.removeHost(address(1));
  // Two entries match address 1, and each removal notifies once.
  EXPECT_EQ(notified_, 2);
  EXPECT_EQ(store_.values().size(), 2u);  // "three" and the undecodable one
  EXPECT_TRUE(store_.values().contains("ambrel-mac-bad"));
}

TEST_F(DirectoryClientTest, EveryRecordHasItsPublishAndRemove) {
  const AmbrelGuestGrant grant{address(2), "g", {}, std::nullopt};
  const AmbrelPendingRemoval removal{address(1), Bytes(32, 4)};
  const AmbrelRetirement retirement{address(1), Bytes(96, 6)};
  client_.publishGrant(grant);
  client_.publishPendingRemoval(removal);
  client_.publishRetirement(retirement);
  EXPECT_EQ(store_.values().size(), 3u);
  notified_ = 0;
  client_.removeGrant(address(8));  // absent: still one notification
  EXPECT_EQ(notified_, 1);
  client_.removeGrant(address(2));
  client_.removePendingRemoval(removal);
  client_.removeRetirement(retirement);
  EXPECT_TRUE(store_.values().empty());
}

TEST_F(DirectoryClientTest, TheSharedValueFollowsTheStoreAtOnce) {
  // Takes the key, which is tied to this store, and the value to use by default. The store is
  // still empty, so both agree at first.
  auto directory = std::make_shared<dependencies::SharedValue<AmbrelDirectoryEntries>>(ambrel_directory_key(store_),
                                                                                      AmbrelDirectoryEntries{});
  EXPECT_EQ(directory->get(), AmbrelDirectoryEntries{});
  int observed = 0;
  const auto stop = directory->observe([&](const AmbrelDirectoryEntries&) { ++observed; });
  client_.publishHost(host("one", 1));
  EXPECT_TRUE(directory->get().owns_host(address(1)));  // before publishHost returned
  client_.removeGrant(address(1));  // re-decoded, unchanged
  EXPECT_EQ(observed, 2);
  EXPECT_EQ(directory->get().hosts.size(), 1u);
  stop();
  directory.reset();  // ends the subscription
  client_.publishHost(host("two", 2));
  // The count is unchanged after stop and reset, although the store itself has changed again.
  EXPECT_EQ(observed, 2);
}

TEST(DirectoryDependenciesTest, TestValuesReportTheirOperation) {
  dependencies::TestScope scope;
  diagnostics::IssueCapture issues;
  // Nothing is set up in this scope, so the client that comes back is the default test value.
  const auto client = dependencies::get<AmbrelDirectoryClient>();
  client->publishHost(host("m", 1));
  client->removeHost(address(1));
  client->publishGrant({address(1), "g", {}, std::nullopt});
  client->removeGrant(address(1));
  client->publishPendingRemoval({address(1), {}});
  client->removePendingRemoval({address(1), {}});
  client->publishRetirement({address(1), {}});
  client->removeRetirement({address(1), {}});
  for (const char* op : {"publishHost", "removeHost", "publishGrant", "removeGrant", "publishPendingRemoval",
                         "removePendingRemoval", "publishRetirement", "removeRetirement"}) {
    // The message names the client and the operation, and the streamed name tells which one is
    // missing if the check fails.
    EXPECT_TRUE(issues.contains(std::string("Unimplemented: 'AmbrelDirectoryClient.") + op + "'")) << op;
  }
  // The store's test value is an empty store of its own.
  EXPECT_TRUE(dependencies::get<AmbrelDirectoryStoreClient>()->values().empty());
}

}  // namespace
}  // namespace ambrel_directory_store
