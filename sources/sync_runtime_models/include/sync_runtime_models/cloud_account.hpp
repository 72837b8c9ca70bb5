#pragma once

// The account of a cloud container: whether an account is signed in and, if
// so, a fingerprint derived from the container identifier and the account's
// user record name. This build has no cloud service: the live container
// reports that no account is signed in.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sync_runtime_models/account.hpp"

namespace sync_runtime_models {

// Why a container query failed: the service's error code when the failure
// came from the cloud service, nothing for any other failure.
struct CloudQueryError {
  std::optional<std::int64_t> cloudCode;
};

// The account statuses a container reports.
enum class CloudAccountStatus : std::int64_t {
  CouldNotDetermine = 0,
  Available = 1,
  Restricted = 2,
  NoAccount = 3,
  TemporarilyUnavailable = 4,
};

// One completed query: a value, an error, or both (an error then wins).
template <class T>
struct CloudQueryCompletion {
  std::optional<T> value;
  std::optional<CloudQueryError> error;
};

// The cloud container that the probe asks. Calls may come from any thread.
class CloudAccountContainer {
 public:
  virtual ~CloudAccountContainer() = default;
  virtual std::optional<std::string> containerIdentifier() const = 0;
  // The status as a raw number (see CloudAccountStatus; other numbers occur).
  virtual boost::asio::awaitable<CloudQueryCompletion<std::int64_t>> accountStatus() = 0;
  // The record name of the signed-in user's record identifier.
  virtual boost::asio::awaitable<CloudQueryCompletion<std::string>> userRecordName() = 0;
};

// The container of this build: no cloud service, so no account is signed in.
std::shared_ptr<CloudAccountContainer> liveCloudAccountContainer();

class SyncRuntimeAccountProbeError : public std::exception {
 public:
  enum class Case { AccountStatusQueryFailed, RecipientIdentityQueryFailed };

  static SyncRuntimeAccountProbeError accountStatusQueryFailed(std::optional<std::int64_t> providerCode) {
    return {Case::AccountStatusQueryFailed, providerCode};
  }
  static SyncRuntimeAccountProbeError recipientIdentityQueryFailed(std::optional<std::int64_t> providerCode) {
    return {Case::RecipientIdentityQueryFailed, providerCode};
  }

  Case kind() const noexcept { return case_; }
  const std::optional<std::int64_t>& providerCode() const noexcept { return providerCode_; }
  // The case's name, for diagnostics only (the type has no message text).
  const char* what() const noexcept override;

  friend bool operator==(const SyncRuntimeAccountProbeError& a, const SyncRuntimeAccountProbeError& b) {
    return a.case_ == b.case_ && a.providerCode_ == b.providerCode_;
  }

 private:
  SyncRuntimeAccountProbeError(Case c, std::optional<std::int64_t> code) : case_(c), providerCode_(code) {}
  Case case_;
  std::optional<std::int64_t> providerCode_;
};

// The bytes that are hashed: each field as its UTF-8 length in 8 big-endian
// bytes followed by its bytes, container identifier first.
std::vector<std::uint8_t> recipientFingerprintInput(std::string_view containerIdentifier,
                                                    std::string_view recordName);
// Standard Base64 (with padding) of the SHA-256 of those bytes: 44 characters.
SyncRecipientFingerprint recipientFingerprint(std::string_view containerIdentifier,
                                              std::string_view recordName);

}  // namespace sync_runtime_models
