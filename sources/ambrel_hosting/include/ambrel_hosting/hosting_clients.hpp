// The outside services that the hosting side reaches through the dependency
// container: the session notices (ambrel_hosting/session_notices.hpp), this
// computer's facts, and the login item of the sharing helper.
//
// Their test values report "Unimplemented: '<client>.<operation>'" under the
// clients' own names (ThisMachineClient, AmbrelLoginItemClient); the login item's
// record is named apart from login_item::AmbrelLoginItemClient, the platform
// client its live value sits on.
//
// Threads: every operation may be called from any thread; the asynchronous
// ones resume their caller on its own executor.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/result.hpp"
#include "runtime/task.hpp"
#include "this_machine/this_machine.hpp"

namespace ambrel_hosting {

/// This computer's name, model, directory mark and setup probe.
struct ThisMachineClient {
  static constexpr std::string_view dependency_key = "thisMachine";
  /// The facts read once per process (primed by the start-up, else read on
  /// first use), and a fresh probe of the local services on each setup().
  static ThisMachineClient live_value();
  /// Each operation reports its issue, then answers the fallback name, no
  /// model, no mark and a setup where nothing answers.
  static ThisMachineClient test_value();

  std::function<std::string()> name;
  std::function<std::optional<std::string>()> model;
  std::function<std::optional<std::string>()> directoryMark;
  std::function<runtime::Awaitable<this_machine::MachineSetup>()> setup;
};

/// Hands the facts the start-up has read to the live value of ThisMachineClient,
/// which then never reads them itself. Only the first call counts.
void prime_this_machine(const this_machine::Facts& facts);

enum class LoginItemStatus { NotRegistered, Enabled, RequiresApproval, NotFound };

/// The sharing helper of the variant inside the main product as a login item.
struct HostingLoginItemClient {
  static constexpr std::string_view dependency_key = "AmbrelLoginItemClient";
  /// The autostart entry of the helper program beside this program
  /// ("kestrune-ambrel-helper"), with the leave handshake on the session bus.
  static HostingLoginItemClient live_value();
  /// Each operation reports its issue; status() then answers NotRegistered,
  /// the other two fail with the container's unimplemented-operation error.
  static HostingLoginItemClient test_value();

  std::function<LoginItemStatus()> status;
  std::function<diagnostics::Result<void>()> register_item;
  /// Asks a running helper to leave (waiting at most a few seconds), then unregisters.
  std::function<runtime::Awaitable<diagnostics::Result<void>>()> unregister;
};

/// A failure of the login item, thrown as it came.
class LoginItemFailure : public std::exception {
 public:
  explicit LoginItemFailure(diagnostics::Error error) : error_(std::move(error)), text_(error_.to_string()) {}
  const diagnostics::Error& error() const noexcept { return error_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  diagnostics::Error error_;
  std::string text_;
};

}  // namespace ambrel_hosting
