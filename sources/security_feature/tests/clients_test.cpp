#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/executor.hpp"
#include "security_feature/credential_persistence_client.hpp"
#include "security_feature/device_key_client.hpp"
#include "security_feature/local_authentication_client.hpp"

namespace {

using namespace security_feature;
using Case = CredentialPersistenceError::Case;

TEST(CredentialPersistenceErrors, FixedMessagesWithoutPayloads) {
  struct Row {
    CredentialPersistenceError error;
    const char* message;
  } rows[] = {
      {{Case::AccountResetCleanupIncomplete, "6f1c"}, "Saved credential cleanup is incomplete. Retry the account reset."},
      {{Case::CredentialAlreadyExists, "x"}, "A saved credential with this identity already exists."},
      {{Case::CredentialInUse, "x"}, "This saved credential is still used by a connection."},
      {{Case::CredentialMissing, "c1"}, "The saved credential no longer exists."},
      {{Case::RecoveryRequired, "op"}, "Kestrune needs to finish a protected credential operation. Retry from Settings."},
      {{Case::AccountResetPhaseFinalizationNotConfigured}, "Saved credential persistence is unavailable."},
      {{Case::ReferenceReassignmentNotConfigured}, "Saved credential persistence is unavailable."},
      {{Case::TestCredentialPersistenceClientNotConfigured}, "Saved credential persistence is unavailable."},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.error.description(), r.message);
    EXPECT_STREQ(r.error.what(), r.message);
  }
  EXPECT_EQ(CredentialPersistenceError(Case::RecoveryRequired, "a"), CredentialPersistenceError(Case::RecoveryRequired, "a"));
  EXPECT_FALSE(CredentialPersistenceError(Case::CredentialMissing, "a") ==
               CredentialPersistenceError(Case::CredentialMissing, "b"));
}

records::CredentialCreation creation() {
  return {"c1", records::CredentialKind::Password, records::CredentialAccessPolicy::Standard, "alice", "svc",
          records::CredentialKeychainStoragePolicy::LocalDeviceOnly, "Label", std::nullopt, std::nullopt};
}

TEST(CredentialPersistenceClients, PreviewAndTestValues) {
  boost::asio::io_context io;
  auto preview = CredentialPersistenceClient::preview_value();
  auto made = runtime::block_on(io, preview.createCredential(creation(), {}));
  EXPECT_EQ(made, creation().metadata(records::Date{}, records::Date{}));
  EXPECT_FALSE(made.username);
  auto replaced = runtime::block_on(io, preview.replaceCredential("other", creation(), {}, {"x"}));
  EXPECT_EQ(replaced.credential.id, "c1");
  EXPECT_EQ(replaced.reassignment, records::CredentialReferenceReassignmentResult{});
  EXPECT_FALSE(runtime::block_on(io, preview.deleteCredential("c1")));
  try {
    (void)runtime::block_on(io, preview.editCredentialMetadata({"c9", "l", std::nullopt}));
    ADD_FAILURE();
  } catch (const CredentialPersistenceError& e) {
    EXPECT_EQ(e, CredentialPersistenceError(Case::CredentialMissing, "c9"));
  }
  auto test = CredentialPersistenceClient::test_value();
  auto expect_not_configured = [&](auto op) {
    try {
      (void)runtime::block_on(io, std::move(op));
      ADD_FAILURE();
    } catch (const CredentialPersistenceError& e) {
      EXPECT_EQ(e.kind, Case::TestCredentialPersistenceClientNotConfigured);
    }
  };
  expect_not_configured(test.createCredential(creation(), {}));
  expect_not_configured(test.deleteCredential("c1"));
  expect_not_configured(test.reconcile());
  expect_not_configured(test.resetSavedSecrets());
  expect_not_configured(test.resetForCloudAccountChange(records::Uuid{}));
  expect_not_configured(test.resume("op"));
}

TEST(DeviceKeys, AComputerWithoutADeviceKey) {
  boost::asio::io_context io;
  for (auto c : {DeviceKeyClient::test_value(), DeviceKeyClient::live_value()}) {
    EXPECT_FALSE(c.isAvailable());
    EXPECT_EQ(c.approvalName(), "Passcode");
    EXPECT_FALSE(runtime::block_on(io, c.current()));
    runtime::block_on(io, c.deleteKey());
    EXPECT_THROW(runtime::block_on(io, c.create()), DeviceKeyError);
    EXPECT_THROW(runtime::block_on(io, c.signingKey("x")), DeviceKeyError);
  }
}

TEST(LocalAuthentication, TheTestValueNeverPrompts) {
  boost::asio::io_context io;
  auto c = LocalAuthenticationClient::test_value();
  EXPECT_FALSE(runtime::block_on(io, c.authenticate("invite someone to studio")));
  EXPECT_FALSE(runtime::block_on(io, c.authenticateOwner("invite someone to studio")));
}

}  // namespace
