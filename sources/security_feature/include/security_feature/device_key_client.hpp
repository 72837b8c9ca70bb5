#pragma once
// A signing key that never leaves this computer. This build has no place for
// such a key (no secure element it can use, and no key file poses as one), so
// every value of the client answers as a computer without a device key.

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "runtime/task.hpp"

namespace security_feature {

struct DeviceKey {
  std::string authorizedKey;
  std::string fingerprint;
  friend bool operator==(const DeviceKey&, const DeviceKey&) = default;
};

struct DeviceKeyError : std::exception {
  enum class Case { Missing, Unavailable };
  Case kind = Case::Unavailable;
  const char* what() const noexcept override { return kind == Case::Missing ? "missing" : "unavailable"; }
  friend bool operator==(const DeviceKeyError& a, const DeviceKeyError& b) { return a.kind == b.kind; }
};

/// A device signing key; no value of this build ever makes one.
struct DeviceSigningKey {};

struct DeviceKeyClient {
  static constexpr std::string_view dependency_key = "DeviceKeyClient";
  static DeviceKeyClient live_value();
  static DeviceKeyClient preview_value();
  static DeviceKeyClient test_value();

  std::function<bool()> isAvailable;
  std::function<std::string()> approvalName;
  std::function<runtime::Awaitable<std::optional<DeviceKey>>()> current;
  std::function<runtime::Awaitable<DeviceKey>()> create;
  std::function<runtime::Awaitable<void>()> deleteKey;  ///< "delete"
  std::function<runtime::Awaitable<DeviceSigningKey>(std::string)> signingKey;
};

}  // namespace security_feature
