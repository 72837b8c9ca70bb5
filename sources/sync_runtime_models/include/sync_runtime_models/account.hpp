#pragma once

// The account under which the product keeps its data and keys, and the probe
// that finds it out.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace sync_runtime_models {

class CloudAccountContainer;

// The identity of one account. Opaque: compared and stored, never parsed.
struct SyncRecipientFingerprint {
  std::string value;

  friend bool operator==(const SyncRecipientFingerprint&, const SyncRecipientFingerprint&) = default;
};

// What is known about the current account at one moment.
class SyncRuntimeAccount {
 public:
  struct Unavailable {
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  struct SignedOut {
    friend bool operator==(const SignedOut&, const SignedOut&) = default;
  };
  using Value = std::variant<SyncRecipientFingerprint, Unavailable, SignedOut>;

  // Nothing known yet: unavailable.
  SyncRuntimeAccount() : value_(Unavailable{}) {}

  // An account is signed in and its identity is known.
  static SyncRuntimeAccount available(SyncRecipientFingerprint fingerprint) {
    return SyncRuntimeAccount(Value(std::move(fingerprint)));
  }
  // Whether and which account is signed in cannot be told now.
  static SyncRuntimeAccount unavailable() { return SyncRuntimeAccount(Value(Unavailable{})); }
  // No account is signed in.
  static SyncRuntimeAccount signedOut() { return SyncRuntimeAccount(Value(SignedOut{})); }

  // The fingerprint of an available account; null for the other cases.
  const SyncRecipientFingerprint* fingerprint() const noexcept {
    return std::get_if<SyncRecipientFingerprint>(&value_);
  }
  bool isAvailable() const noexcept { return fingerprint() != nullptr; }
  bool isUnavailable() const noexcept { return std::holds_alternative<Unavailable>(value_); }
  bool isSignedOut() const noexcept { return std::holds_alternative<SignedOut>(value_); }

  friend bool operator==(const SyncRuntimeAccount&, const SyncRuntimeAccount&) = default;

 private:
  explicit SyncRuntimeAccount(Value v) : value_(std::move(v)) {}
  Value value_;
};

// Asks for the current account. Each call asks afresh; calls may overlap and
// come from any thread. A failure is thrown to the caller unchanged. Copies
// share one operation.
class SyncRuntimeAccountProbe {
 public:
  using Operation = std::function<boost::asio::awaitable<SyncRuntimeAccount>()>;

  explicit SyncRuntimeAccountProbe(Operation current);

  boost::asio::awaitable<SyncRuntimeAccount> current() const;

  // The probe of a cloud account container; see cloud_account.hpp.
  static SyncRuntimeAccountProbe cloudKit(std::shared_ptr<CloudAccountContainer> container);

 private:
  std::shared_ptr<const Operation> current_;
};

}  // namespace sync_runtime_models

template <>
struct std::hash<sync_runtime_models::SyncRecipientFingerprint> {
  std::size_t operator()(const sync_runtime_models::SyncRecipientFingerprint& f) const noexcept {
    return std::hash<std::string>{}(f.value);
  }
};
