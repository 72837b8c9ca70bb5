#pragma once
// Asking the person at this computer to prove that they are its owner before a
// protected action goes ahead. The live value asks polkit (auth_self: the
// owner's own password through the desktop's agent; nothing is retained).
//
// Results: true only when the owner authenticated; false when the owner was
// asked and did not (a dismissed prompt, a wrong password). Whatever kept the
// prompt from showing (no system bus, no polkit, an action polkit does not
// know, rules that refuse this session, no agent; polkit::AuthorityErrc, whose
// texts say what to do) and any other failure of the bus or of polkit is
// thrown as LocalAuthenticationError; cancelling the awaiting task withdraws
// the prompt and throws the cancellation error.
//
// `authenticate` stands for biometric authentication where a platform has it;
// polkit cannot require a biometric factor, so it asks like authenticateOwner
// under its own action.

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "diagnostics/error.hpp"
#include "polkit/authority.hpp"
#include "runtime/task.hpp"

namespace security_feature {

struct LocalAuthenticationError : std::exception {
  explicit LocalAuthenticationError(diagnostics::Error e) : error(std::move(e)), text(error.to_string()) {}
  const char* what() const noexcept override { return text.c_str(); }
  diagnostics::Error error;
  std::string text;
};

struct LocalAuthenticationClient {
  static constexpr std::string_view dependency_key = "localAuthentication";
  /// polkit on the system bus.
  static LocalAuthenticationClient live_value();
  /// The same as the live value.
  static LocalAuthenticationClient preview_value();
  /// Both operations answer false at once; no prompt, no issue.
  static LocalAuthenticationClient test_value();
  /// The live behaviour over a given authority.
  static LocalAuthenticationClient over(polkit::Authority authority);

  /// The reason the product's own prompts give.
  static const std::string protectionReason;
  /// The product's message for an unlock of a connection that fails.
  static const std::string connectionUnlockFailureMessage;

  std::function<runtime::Awaitable<bool>(std::string reason)> authenticate;
  std::function<runtime::Awaitable<bool>(std::string reason)> authenticateOwner;
};

}  // namespace security_feature
