/*
 * Asks polkit over D-Bus whether this process may perform an action, and turns the reply into
 * true, false or an error that says what stood in the way. A check opens a connection, sends the
 * request with prompting allowed, and repeats it without the message details if polkit refuses
 * those. A plain refusal is asked once more without prompting, to tell a failed password from a
 * rule. Each request carries its own cancellation id, with which a cancelled caller's prompt is
 * withdrawn.
 */
#include "polkit/authority.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "runtime/errors.hpp"

namespace polkit {

namespace {

using diagnostics::Error;
using diagnostics::Result;

constexpr const char* kName = "org.freedesktop.PolicyKit1";
constexpr const char* kPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kInterface = "org.freedesktop.PolicyKit1.Authority";
// Sent as the flags of the first question; the second question in run_check() sends 0 so that no
// prompt appears.
constexpr std::uint32_t kAllowUserInteraction = 1;

// When this process started, in clock ticks since boot (field 22 of
// /proc/self/stat): with the pid it names this process and no later one.
std::uint64_t process_start_time() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold blanks or a closing parenthesis, so
  // counting starts after the last one.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips the parenthesis and the blank after it, so the first word read is field 3.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Fields after the command start at field 3 (state); start time is field 22.
  for (int i = 3; i <= 22 && (fields >> field); ++i) {
    if (i == 22) return std::stoull(field);
  }
  return 0;
}

std::string next_cancellation_id() {
  // The pid separates running processes and the counter separates the checks within one: process
  // 4321 sends kestrune-4321-1, then kestrune-4321-2. The counter is atomic because checks may run
  // on several threads.
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("kestrune-{}-{}", ::getpid(), ++counter);
}

// Writes the subject as a kind and a dictionary of properties. Each open() needs its close(),
// innermost first: every entry closes its variant and then itself.
void append_subject(dbus::MessageWriter& w) {
  w.open('r', "sa{sv}").append_string("unix-process").open('a', "{sv}");
  w.open('e', "sv").append_string("pid").open('v', "u").append_uint32(static_cast<std::uint32_t>(::getpid())).close().close();
  w.open('e', "sv").append_string("start-time").open('v', "t").append_uint64(process_start_time()).close().close();
  w.open('e', "sv").append_string("uid").open('v', "i").append_int32(static_cast<std::int32_t>(::getuid())).close().close();
  // Ends the dictionary and then the structure around it.
  w.close().close();
}

// Runs detached after check_once() has ended, so it takes its arguments by value, and the shared
// pointer keeps the connection alive until the call is over. Nobody is left to hear of a failure,
// so the result is dropped.
runtime::Awaitable<void> withdraw(std::shared_ptr<dbus::BusConnection> conn, std::string id) {
  std::string cancel_id = std::move(id);
  dbus::MethodCall cancel{kName, kPath, kInterface, "CancelCheckAuthorization",
                          [cancel_id](dbus::MessageWriter& w) { w.append_string(cancel_id); }};
  auto ignored = co_await conn->call(std::move(cancel), std::chrono::seconds(5));
  (void)ignored;
}

// polkit's answer to one check.
struct Answer {
  bool authorized = false;
  bool challenge = false;  // authentication would authorise it (no agent asked, or none was allowed to)
  bool dismissed = false;  // the person closed the agent's prompt
};

// Sends one CheckAuthorization call and decodes its reply. An error reply or a malformed one comes
// back as an error; cancellation leaves as an exception.
runtime::Awaitable<Result<Answer>> check_once(std::shared_ptr<dbus::BusConnection> conn, std::string action,
                                             std::string reason, bool with_reason, std::uint32_t flags) {
  std::string id = next_cancellation_id();
  dbus::MethodCall call{kName, kPath, kInterface, "CheckAuthorization",
                        [action, reason, id, with_reason, flags](dbus::MessageWriter& w) {
                          append_subject(w);
                          w.append_string(action);
                          // The dictionary is written even when it stays empty, because the call's
                          // signature has it between the action and the flags.
                          w.open('a', "{ss}");
                          if (with_reason) w.open('e', "ss").append_string("polkit.message").append_string(reason).close();
                          w.close();
                          w.append_uint32(flags);
                          w.append_string(id);
                        }};
  // Only a starting value, so that the variable can live outside the try block: the call either
  // replaces it or throws.
  Result<dbus::Message> reply = dbus::bus_error(dbus::BusErrc::Disconnected, 0, "");
  try {
    reply = co_await conn->call(std::move(call), kPromptTimeout);
  } catch (...) {
    // A handler may not contain co_await, so the withdrawal is started as a separate task instead
    // of being awaited here.
    if (runtime::is_cancellation(std::current_exception())) {
      // The caller is gone; take the prompt away on the connection's own strand.
      runtime::spawn<void>(conn->executor(), withdraw(conn, id)).detach();
    }
    throw;
  }
  if (!reply) co_return std::move(reply).error();
  // The reply holds the authorised flag, the challenge flag and the details, and must be read in
  // that order.
  auto entered = reply->enter('r', "bba{ss}");
  if (!entered || !*entered) co_return dbus::bus_error(dbus::BusErrc::UnexpectedReply, 0, "CheckAuthorization");
  auto authorized = reply->read_bool();
  if (!authorized) co_return std::move(authorized).error();
  auto challenge = reply->read_bool();
  if (!challenge) co_return std::move(challenge).error();
  Answer answer{*authorized, *challenge, false};
  auto details = reply->enter('a', "{ss}");
  if (!details) co_return std::move(details).error();
  for (;;) {
    auto entry = reply->enter('e', "ss");
    if (!entry) co_return std::move(entry).error();
    // No further entry: the end of the dictionary.
    if (!*entry) break;
    auto key = reply->read_string();
    auto value = reply->read_string();
    if (!key || !value) co_return dbus::bus_error(dbus::BusErrc::UnexpectedReply, 0, "CheckAuthorization");
    // Other keys are read and passed over, since the reader has to move past them anyway.
    if (*key == "polkit.dismissed" && *value == "true") answer.dismissed = true;
    // Leaves this entry so that the next enter() starts at the following one.
    if (auto left = reply->exit(); !left) co_return std::move(left).error();
  }
  co_return answer;
}

// The error name covers many failures, so the message text has to single out this one. If polkit
// worded it differently, the error would reach the caller as a plain bus error.
bool is_unregistered_action(const diagnostics::Error& e) {
  if (dbus::remote_error_name(e) != "org.freedesktop.PolicyKit1.Error.Failed") return false;
  for (const auto& [name, value] : e.fields())
    if (name == "message" && value.find("is not registered") != std::string::npos) return true;
  return false;
}

std::string remote_message(const diagnostics::Error& e) {
  for (const auto& [name, value] : e.fields())
    if (name == "message") return value;
  return {};
}

// Asks with the details when polkit takes them from us, else without.
runtime::Awaitable<Result<Answer>> ask(std::shared_ptr<dbus::BusConnection> conn, std::string action, std::string reason,
                                      std::uint32_t flags) {
  auto r = co_await check_once(conn, action, reason, true, flags);
  // polkit lets only trusted callers pass details; anyone else asks without them
  // and the prompt shows the action's own message.
  if (!r && dbus::remote_error_name(r.error()) == "org.freedesktop.PolicyKit1.Error.NotAuthorized")
    r = co_await check_once(conn, action, reason, false, flags);
  co_return r;
}

// Turns polkit's answers into the caller's result. The order of the tests matters: authorised
// gives true, dismissed gives false, and only then does a remaining challenge mean that no agent
// took it. What is left is a refusal that needs the second question.
runtime::Awaitable<Result<bool>> run_check(dbus::BusAddress bus, runtime::Executor ex, std::string action,
                                          std::string reason) {
  auto conn = co_await dbus::BusConnection::open(std::move(bus), std::move(ex));
  if (!conn) {
    if (conn.error().is(dbus::BusErrc::NoBus)) co_return Error(AuthorityErrc::NoSystemBus).with_source(conn.error());
    co_return std::move(conn).error();
  }
  auto r = co_await ask(*conn, action, reason, kAllowUserInteraction);
  if (!r) {
    // The original bus error is attached as the source, so a report still shows the cause.
    if (dbus::is_service_missing(r.error())) co_return Error(AuthorityErrc::NoAuthority).with_source(r.error());
    if (is_unregistered_action(r.error()))
      co_return Error(AuthorityErrc::ActionNotRegistered).with_detail(remote_message(r.error()));
    co_return std::move(r).error();
  }
  if (r->authorized) co_return true;
  if (r->dismissed) co_return false;
  // Interaction was allowed, so a challenge left standing means no agent took it.
  if (r->challenge) co_return Error(AuthorityErrc::NoAgent);
  // A refusal after a prompt (a wrong password) and a refusal by the rules look alike; asked
  // without interaction, polkit tells them apart: only the rules' refusal offers no challenge.
  auto quiet = co_await ask(*conn, action, reason, 0);
  if (!quiet) co_return std::move(quiet).error();
  // After a wrong password the first answer is (false, false) and the quiet one (false, true),
  // which gives false. When the rules refuse, both are (false, false) and the result is
  // NotAllowed.
  if (quiet->authorized || quiet->challenge) co_return false;
  co_return Error(AuthorityErrc::NotAllowed);
}

}  // namespace

const diagnostics::ErrorDomain& error_domain(AuthorityErrc) noexcept {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // between calls.
  static const diagnostics::ErrorDomain domain{
      "AuthorityError",
      {{AuthorityErrc::NoSystemBus, "noSystemBus",
        "Your password can\u2019t be asked for: this computer\u2019s system bus isn\u2019t running. Start the "
        "system\u2019s D-Bus service, then try again."},
       {AuthorityErrc::NoAuthority, "noAuthority",
        "Your password can\u2019t be asked for: polkit isn\u2019t running on this computer. Install and start "
        "polkit (the polkitd package), then try again."},
       {AuthorityErrc::ActionNotRegistered, "actionNotRegistered",
        "Your password can\u2019t be asked for: polkit doesn\u2019t know Kestrune Ambrel. As root, in the folder "
        "of Kestrune Ambrel\u2019s source, run \u201cinstall -m 0644 "
        "platform/polkit/data/com.brevanolt.kestrune.ambrel.policy /usr/share/polkit-1/actions/\u201d, then try "
        "again."},
       {AuthorityErrc::NotAllowed, "notAllowed",
        "Your password can\u2019t be asked for here: polkit lets only a session at this computer\u2019s own "
        "screen confirm its owner. Sign in there, then try again."},
       {AuthorityErrc::NoAgent, "noAgent",
        "Your password can\u2019t be asked for: no polkit authentication agent is running in this session. Start "
        "your desktop\u2019s authentication agent, then try again."}}};
  return domain;
}

Authority::Authority(dbus::BusAddress bus, runtime::Executor ex) : bus_(std::move(bus)), executor_(std::move(ex)) {}

runtime::Awaitable<diagnostics::Result<bool>> Authority::check(std::string action, std::string reason) const {
  // run_check() takes its arguments by value, so the pending check holds its own copies and does
  // not need this Authority to stay alive.
  return run_check(bus_, executor_, std::move(action), std::move(reason));
}

}  // namespace polkit
