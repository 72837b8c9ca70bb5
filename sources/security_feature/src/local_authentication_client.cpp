#include "security_feature/local_authentication_client.hpp"

#include "runtime/executor.hpp"

namespace security_feature {

const std::string LocalAuthenticationClient::protectionReason = "confirm that you are this computer's owner";
const std::string LocalAuthenticationClient::connectionUnlockFailureMessage =
    "The connection could not be unlocked because the owner of this computer was not confirmed.";

namespace {
runtime::Awaitable<bool> evaluate(polkit::Authority authority, std::string action, std::string reason) {
  auto r = co_await authority.check(std::move(action), std::move(reason));
  if (!r) throw LocalAuthenticationError(std::move(r).error());
  co_return *r;
}
}  // namespace

LocalAuthenticationClient LocalAuthenticationClient::over(polkit::Authority authority) {
  return {
      // Named arguments only (docs/compiler-notes.md, "A temporary in a co_await expression is destroyed twice when the coroutine throws later").
      .authenticate = [authority](std::string reason) {
        std::string action(polkit::kAuthenticateAction);
        return evaluate(authority, std::move(action), std::move(reason));
      },
      .authenticateOwner = [authority](std::string reason) {
        std::string action(polkit::kAuthenticateOwnerAction);
        return evaluate(authority, std::move(action), std::move(reason));
      },
  };
}

LocalAuthenticationClient LocalAuthenticationClient::live_value() {
  return over(polkit::Authority(dbus::BusAddress::system(), runtime::application_pool().executor()));
}

LocalAuthenticationClient LocalAuthenticationClient::preview_value() { return live_value(); }

LocalAuthenticationClient LocalAuthenticationClient::test_value() {
  auto no = [](std::string) -> runtime::Awaitable<bool> { co_return false; };
  return {.authenticate = no, .authenticateOwner = no};
}

}  // namespace security_feature
