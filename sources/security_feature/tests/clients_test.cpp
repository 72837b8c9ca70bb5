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
      {{Case::accountResetCleanupIncomplete, "6f1c"}, "Saved credential cleanup is incomplete. Retry the account reset."},
      {{Case::credentialAlreadyExists, "x"}, "A saved credential with this identity already exists."},
      {{Case::credentialInUse, "x"}, "This saved credential is still used by a connection."},
      {{Case::credentialMissing, "c1"}, "The saved credential no longer exists."},
      {{Case::recoveryRequired, "op"}, "Kestrune needs to finish a protected credential operation. Retry from Settings."},
      {{Case::accountResetPhaseFinalizationNotConfigured}, "Saved credential persistence is unavailable."},
      {{Case::referenceReassignmentNotConfigured}, "Saved credential persistence is unavailable."},
      {{Case::testCredentialPersistenceClientNotConfigured}, "Saved credential persistence is unavailable."},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.error.description(), r.message);
    EXPECT_STREQ(r.error.what(), r.message);
  }
  EXPECT_EQ(CredentialPersistenceError(Case::recoveryRequired, "a"), CredentialPersistenceError(Case::recoveryRequired, "a"));
  EXPECT_FALSE(CredentialPersistenceError(Case::credentialMissing, "a") ==
               CredentialPersistenceError(Case::credentialMissing, "b"));
}

records::CredentialCreation creation() {
  return {"c1", records::CredentialKind::password, records::CredentialAccessPolicy::standard, "alice", "svc",
          records::CredentialKeychainStoragePolicy::localDeviceOnly, "Label", std::nullopt, std::nullopt};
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
    EXPECT_EQ(e, CredentialPersistenceError(Case::credentialMissing, "c9"));
  }
  auto test = CredentialPersistenceClient::test_value();
  auto expect_not_configured = [&](auto op) {
    try {
      (void)runtime::block_on(io, std::move(op));
      ADD_FAILURE();
    } catch (const CredentialPersistenceError& e) {
      EXPECT_EQ(e.kind, Case::testCredentialPersistenceClientNotConfigured);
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
