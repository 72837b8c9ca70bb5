/*
 * Finds the current account by asking a cloud container in steps, and turns the answer into a
 * fingerprint, a signed-out state or an unavailable state. The probe wraps a shared operation;
 * cloudKit supplies one that asks for the status first and for the identity only when an account
 * is available. The fingerprint is a hash over length-prefixed fields. The container at the end
 * answers without any service and always reports that there is no account.
 */
#include "sync_runtime_models/account.hpp"

#include <boost/asio/this_coro.hpp>

#include "crypto/sha2.hpp"
#include "encoding/text.hpp"
#include "sync_runtime_models/cloud_account.hpp"

namespace sync_runtime_models {

SyncRuntimeAccountProbe::SyncRuntimeAccountProbe(Operation current)
    : current_(std::make_shared<const Operation>(std::move(current))) {}

// The body starts only when the awaitable is awaited, so the probe must still exist at that
// moment; afterwards the local copy is enough.
boost::asio::awaitable<SyncRuntimeAccount> SyncRuntimeAccountProbe::current() const {
  // Hold the operation for the whole call, even if every copy of the probe goes.
  const std::shared_ptr<const Operation> operation = current_;
  co_return co_await (*operation)();
}

const char* SyncRuntimeAccountProbeError::what() const noexcept {
  return case_ == Case::AccountStatusQueryFailed
             ? "SyncRuntimeAccountProbeError.accountStatusQueryFailed"
             : "SyncRuntimeAccountProbeError.recipientIdentityQueryFailed";
}

std::vector<std::uint8_t> recipientFingerprintInput(std::string_view containerIdentifier,
                                                    std::string_view recordName) {
  // The length prefixes keep field boundaries distinct: without them ("ab", "c") and ("a", "bc")
  // would give the same bytes. With them, ("ab", "c") gives 8 + 2 + 8 + 1 = 19 bytes, the first
  // length ending in 2 and the second in 1.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(16 + containerIdentifier.size() + recordName.size());
  for (std::string_view field : {containerIdentifier, recordName}) {
    const std::uint64_t length = field.size();
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(length >> shift));
    bytes.insert(bytes.end(), field.begin(), field.end());
  }
  return bytes;
}

SyncRecipientFingerprint recipientFingerprint(std::string_view containerIdentifier,
                                              std::string_view recordName) {
  const auto digest = crypto::sha256(recipientFingerprintInput(containerIdentifier, recordName));
  return SyncRecipientFingerprint{encoding::base64_encode(digest)};
}

SyncRuntimeAccountProbe SyncRuntimeAccountProbe::cloudKit(std::shared_ptr<CloudAccountContainer> container) {
  // The captured container lives in the stored function object, not in the coroutine's frame, so
  // current() must hold the operation across the suspensions below. The container must not be
  // null.
  return SyncRuntimeAccountProbe([container]() -> boost::asio::awaitable<SyncRuntimeAccount> {
    const auto status = co_await container->accountStatus();
    // The error is tested before the value, so an error wins when a completion carries both.
    if (status.error) throw SyncRuntimeAccountProbeError::accountStatusQueryFailed(status.error->cloudCode);
    if (!status.value) co_return SyncRuntimeAccount::unavailable();
    switch (*status.value) {
      case static_cast<std::int64_t>(CloudAccountStatus::Available):
        break;
      case static_cast<std::int64_t>(CloudAccountStatus::NoAccount):
        co_return SyncRuntimeAccount::signedOut();
      // Covers restricted, undetermined and temporarily unavailable accounts as well as unknown
      // numbers; none of them may pass for signed out.
      default:
        co_return SyncRuntimeAccount::unavailable();
    }
    const std::optional<std::string> identifier = container->containerIdentifier();
    if (!identifier) co_return SyncRuntimeAccount::unavailable();
    const auto record = co_await container->userRecordName();
    if (record.error)
      throw SyncRuntimeAccountProbeError::recipientIdentityQueryFailed(record.error->cloudCode);
    // Neither a record nor an error: the service promises never to do this;
    // nothing can be told, so ask again later.
    if (!record.value) co_return SyncRuntimeAccount::unavailable();
    co_return SyncRuntimeAccount::available(recipientFingerprint(*identifier, *record.value));
  });
}

namespace {

class NoCloudContainer final : public CloudAccountContainer {
 public:
  std::optional<std::string> containerIdentifier() const override { return std::nullopt; }
  boost::asio::awaitable<CloudQueryCompletion<std::int64_t>> accountStatus() override {
    co_return CloudQueryCompletion<std::int64_t>{static_cast<std::int64_t>(CloudAccountStatus::NoAccount),
                                                 {}};
  }
  boost::asio::awaitable<CloudQueryCompletion<std::string>> userRecordName() override {
    // An error without a service code. The probe does not get this far with this container,
    // because NoAccount ends the query first.
    co_return CloudQueryCompletion<std::string>{{}, CloudQueryError{}};
  }
};

}  // namespace

std::shared_ptr<CloudAccountContainer> liveCloudAccountContainer() {
  return std::make_shared<NoCloudContainer>();
}

}  // namespace sync_runtime_models
