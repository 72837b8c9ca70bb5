#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "records/table.hpp"
#include "runtime/executor.hpp"
#include "security_feature/known_hosts.hpp"

namespace {

using namespace security_feature;

const std::string kFpA = std::string("SHA256:").append(43, 'A');
const std::string kFpB = std::string("SHA256:").append(43, 'B');

struct TempDir {
  TempDir() {
    std::string t = "/tmp/kestrune-hosts-test-XXXXXX";
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

class LiveKnownHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    records::DatabaseOptions o;
    o.path = temp.path / "records.sqlite";
    o.executor = io.get_executor();
    o.watch_other_processes = false;
    db = records::Database::open(o).value();
    client = KnownHostsClient::live(db);
  }
  template <class T>
  T run(runtime::Awaitable<T> op) {
    return runtime::block_on(io, std::move(op));
  }
  KnownHostTrustDecision::Case verify_and_commit(KnownHostCheck c) {
    KnownHostVerificationSession s(io.get_executor(), client.prepare, client.commit);
    auto d = run(s.verify(std::move(c)));
    (void)run(s.commit());
    return d.kind();
  }
  std::vector<records::KnownHostRecord> rows() {
    return db
        ->read_now<std::vector<records::KnownHostRecord>>([](records::DatabaseConnection& c) {
          return records::fetchAll<records::KnownHostRecord>(c, "ORDER BY \"port\"");
        })
        .value();
  }

  TempDir temp;
  boost::asio::io_context io;
  std::shared_ptr<records::Database> db;
  KnownHostsClient client;
};

TEST_F(LiveKnownHostsTest, FirstTrustThenTrustedThenChanged) {
  using C = KnownHostTrustDecision::Case;
  EXPECT_EQ(verify_and_commit({kFpA, "Example.COM", "ssh-ed25519", 22}), C::FirstTrust);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].host, "example.com");
  EXPECT_EQ(verify_and_commit({kFpA, "example.com", "ssh-ed25519", 22}), C::Trusted);
  EXPECT_EQ(verify_and_commit({kFpB, "example.com", "ssh-ed25519", 22}), C::Changed);
  // The same host and port under another key type is a changed key too.
  EXPECT_EQ(verify_and_commit({kFpB, "example.com", "ecdsa-sha2-nistp256", 22}), C::Changed);
  // Another port is another host.
  EXPECT_EQ(verify_and_commit({kFpB, "example.com", "ssh-ed25519", 2222}), C::FirstTrust);
  ASSERT_EQ(rows().size(), 2u);
  EXPECT_EQ(rows()[0].fingerprintSHA256, kFpA);

  // Only accept replaces the key, keeping when the host was first seen.
  auto first_seen = rows()[0].firstSeenAt;
  auto accepted = run(client.accept({kFpB, "EXAMPLE.com", "ssh-ed25519", 22}));
  EXPECT_EQ(accepted.fingerprintSHA256, kFpB);
  auto after = rows();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].fingerprintSHA256, kFpB);
  EXPECT_EQ(after[0].firstSeenAt, first_seen);
  EXPECT_EQ(verify_and_commit({kFpB, "example.com", "ssh-ed25519", 22}), C::Trusted);
}

TEST_F(LiveKnownHostsTest, IPv6HostsAreLookedUpByColumnsNotById) {
  using C = KnownHostTrustDecision::Case;
  EXPECT_EQ(verify_and_commit({kFpA, "fe80::1", "ssh-ed25519", 22}), C::FirstTrust);
  EXPECT_EQ(verify_and_commit({kFpA, "fe80::1:22", "ssh-ed25519", 22}), C::FirstTrust);
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(verify_and_commit({kFpA, "fe80::1", "ssh-ed25519", 22}), C::Trusted);
}

TEST_F(LiveKnownHostsTest, ChecksTheStoreCannotTakeAreRefused) {
  std::string padded = kFpA;
  padded.push_back('=');
  for (auto c : {KnownHostCheck{"MD5:aa", "h", "ssh-ed25519", 22}, KnownHostCheck{padded, "h", "ssh-ed25519", 22},
                 KnownHostCheck{kFpA, "", "ssh-ed25519", 22}, KnownHostCheck{kFpA, "h", "ssh-ed25519", 0},
                 KnownHostCheck{kFpA, "h", "ssh-ed25519", 70000}}) {
    EXPECT_THROW(run(client.prepare(c)), KnownHostsStoreError) << c.fingerprintSHA256 << " " << c.host;
  }
  EXPECT_TRUE(rows().empty());
}

}  // namespace
