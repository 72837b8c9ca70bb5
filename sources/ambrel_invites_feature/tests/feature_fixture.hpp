#pragma once
// What the features' tests share: hosts, invitations and guests, an invites
// client that records its calls and answers as each test says, and a directory
// over an in-memory store.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ambrel_directory_store/directory.hpp"
#include "ambrel_invites/ambrel_invites.hpp"
#include "coroutine_harness/runtime_test.hpp"
#include "dependencies/dependencies.hpp"
#include "diagnostics/issue.hpp"
#include "runtime/runtime.hpp"
#include "security_feature/local_authentication_client.hpp"

namespace ambrel_invites {
inline void PrintTo(const AmbrelInviteError& e, std::ostream* os) { *os << "AmbrelInviteError(" << e.what() << ")"; }
}  // namespace ambrel_invites

namespace ambrel_invites_feature::testing {

using namespace ambrel_invites;
using ambrel_directory_store::AmbrelDirectoryClient;
using ambrel_directory_store::AmbrelDirectoryEntries;
using ambrel_directory_store::AmbrelDirectoryStoreClient;
using Case = AmbrelInviteError::Case;

inline AmbrelAddress address(std::uint8_t fill) { return *AmbrelAddress::fromHostKey(Bytes(32, fill)); }
inline AmbrelInvitation invitation(std::uint8_t fill) {
  return *AmbrelInvitation::fromRandomBytes(std::vector<std::uint8_t>(10, fill));
}
inline Date date(long seconds) { return Date{} + std::chrono::seconds(seconds); }
inline AmbrelHostGuest guest(std::uint8_t id, std::string name) {
  return {Bytes{id}, std::move(name), {AmbrelService::ScreenSharing}, std::nullopt, std::nullopt};
}
inline AmbrelPendingInvite pending(std::uint8_t id) { return {Bytes{id}, {AmbrelService::Ssh}, date(1000)}; }

/// Throws what a test gives it: an invite error or something else.
struct Failure {
  std::function<void()> raise;
  static Failure invite(Case c) {
    return {[c] { throw AmbrelInviteError(c); }};
  }
  static Failure other() {
    return {[] { throw std::runtime_error("connection reset"); }};
  }
};

/// A test with the test dependency context, a manual clock and recording clients.
class FeatureTest : public coroutine_harness::RuntimeTest {
 protected:
  struct Calls {
    std::vector<std::string> log;  // "create", "cancel", ...
    std::vector<std::string> reasons;
    std::vector<std::set<AmbrelService>> created_services;
    std::vector<AmbrelGuestAccess> created_access;
    std::vector<std::string> redeemed_names;
    std::vector<Bytes> ids;
    std::vector<AmbrelAddress> hosts;
  };

  FeatureTest() {
    scope_.set(AmbrelDirectoryStoreClient(store_));
    scope_.set(AmbrelDirectoryClient::backed_by(store_));
  }

  /// Installs an invites client whose operations log their call and then do `answer`.
  void use_invites(std::function<void(AmbrelInvitesClient&)> change) {
    auto c = calls_;
    AmbrelInvitesClient client = AmbrelInvitesClient::test_value();
    change(client);
    scope_.set(std::move(client));
  }

  void use_authentication(std::function<runtime::Awaitable<bool>(std::string)> authenticate) {
    security_feature::LocalAuthenticationClient client = security_feature::LocalAuthenticationClient::test_value();
    client.authenticateOwner = [calls = calls_, authenticate](std::string reason) {
      calls->log.push_back("authenticate");
      calls->reasons.push_back(reason);
      return authenticate(std::move(reason));
    };
    scope_.set(std::move(client));
  }

  /// The directory as a shared value over this test's store.
  std::shared_ptr<dependencies::SharedValue<AmbrelDirectoryEntries>> directory() {
    return std::make_shared<dependencies::SharedValue<AmbrelDirectoryEntries>>(
        ambrel_directory_store::ambrel_directory_key(store_), AmbrelDirectoryEntries{});
  }

  dependencies::TestScope scope_;
  diagnostics::IssueCapture issues_;
  AmbrelDirectoryStoreClient store_ = AmbrelDirectoryStoreClient::in_memory();
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

}  // namespace ambrel_invites_feature::testing
