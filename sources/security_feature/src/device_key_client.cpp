/*
 * Builds a device key client that reports no key, refuses to create or use one, and serves alike
 * as test, preview and live value.
 */
#include "security_feature/device_key_client.hpp"

namespace security_feature {

namespace {
[[noreturn]] void unavailable() {
  DeviceKeyError e;
  e.kind = DeviceKeyError::Case::Unavailable;
  throw e;
}
}  // namespace

DeviceKeyClient DeviceKeyClient::test_value() {
  return {
      .isAvailable = [] { return false; },
      .approvalName = [] { return std::string("Passcode"); },
      .current = []() -> runtime::Awaitable<std::optional<DeviceKey>> { co_return std::nullopt; },
      .create = []() -> runtime::Awaitable<DeviceKey> {
        // Throws inside the coroutine, so the error reaches the awaiting caller; the co_return
        // below is not reached but makes the lambda a coroutine.
        unavailable();
        co_return DeviceKey{};
      },
      .deleteKey = []() -> runtime::Awaitable<void> { co_return; },
      .signingKey = [](std::string) -> runtime::Awaitable<DeviceSigningKey> {
        unavailable();
        co_return DeviceSigningKey{};
      },
  };
}

DeviceKeyClient DeviceKeyClient::preview_value() { return test_value(); }
DeviceKeyClient DeviceKeyClient::live_value() { return test_value(); }

}  // namespace security_feature
