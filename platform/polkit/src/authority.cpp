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

using diagnostics::Result;

constexpr const char* kName = "org.freedesktop.PolicyKit1";
constexpr const char* kPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr std::uint32_t kAllowUserInteraction = 1;

// When this process started, in clock ticks since boot (field 22 of
// /proc/self/stat): with the pid it names this process and no later one.
std::uint64_t process_start_time() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Fields after the command start at field 3 (state); start time is field 22.
  for (int i = 3; i <= 22 && (fields >> field); ++i) {
    if (i == 22) return std::stoull(field);
  }
  return 0;
}

std::string next_cancellation_id() {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("kestrune-{}-{}", ::getpid(), ++counter);
}

void append_subject(dbus::MessageWriter& w) {
  w.open('r', "sa{sv}").append_string("unix-process").open('a', "{sv}");
  w.open('e', "sv").append_string("pid").open('v', "u").append_uint32(static_cast<std::uint32_t>(::getpid())).close().close();
  w.open('e', "sv").append_string("start-time").open('v', "t").append_uint64(process_start_time()).close().close();
  w.open('e', "sv").append_string("uid").open('v', "i").append_int32(static_cast<std::int32_t>(::getuid())).close().close();
  w.close().close();
}

runtime::Awaitable<void> withdraw(std::shared_ptr<dbus::Connection> conn, std::string id) {
  std::string cancel_id = std::move(id);
  dbus::MethodCall cancel{kName, kPath, kInterface, "CancelCheckAuthorization",
                          [cancel_id](dbus::MessageWriter& w) { w.append_string(cancel_id); }};
  auto ignored = co_await conn->call(std::move(cancel), std::chrono::seconds(5));
  (void)ignored;
}

runtime::Awaitable<Result<bool>> check_once(std::shared_ptr<dbus::Connection> conn, std::string action,
                                           std::string reason, bool with_reason) {
  std::string id = next_cancellation_id();
  dbus::MethodCall call{kName, kPath, kInterface, "CheckAuthorization",
                        [action, reason, id, with_reason](dbus::MessageWriter& w) {
                          append_subject(w);
                          w.append_string(action);
                          w.open('a', "{ss}");
                          if (with_reason) w.open('e', "ss").append_string("polkit.message").append_string(reason).close();
                          w.close();
                          w.append_uint32(kAllowUserInteraction);
                          w.append_string(id);
                        }};
  Result<dbus::Message> reply = dbus::bus_error(dbus::BusErrc::Disconnected, 0, "");
  try {
    reply = co_await conn->call(std::move(call), kPromptTimeout);
  } catch (...) {
    if (runtime::is_cancellation(std::current_exception())) {
      // The caller is gone; take the prompt away on the connection's own strand.
      runtime::spawn<void>(conn->executor(), withdraw(conn, id)).detach();
    }
    throw;
  }
  if (!reply) co_return std::move(reply).error();
  auto entered = reply->enter('r', "bba{ss}");
  if (!entered || !*entered) co_return dbus::bus_error(dbus::BusErrc::UnexpectedReply, 0, "CheckAuthorization");
  auto authorized = reply->read_bool();
  if (!authorized) co_return std::move(authorized).error();
  co_return *authorized;
}

runtime::Awaitable<Result<bool>> run_check(dbus::BusAddress bus, runtime::Executor ex, std::string action,
                                          std::string reason) {
  auto conn = co_await dbus::Connection::open(std::move(bus), std::move(ex));
  if (!conn) {
    if (conn.error().is(dbus::BusErrc::NoBus)) co_return false;
    co_return std::move(conn).error();
  }
  auto r = co_await check_once(*conn, action, reason, true);
  // polkit lets only trusted callers pass details; anyone else asks without them
  // and the prompt shows the action's own message.
  if (!r && dbus::remote_error_name(r.error()) == "org.freedesktop.PolicyKit1.Error.NotAuthorized")
    r = co_await check_once(*conn, action, reason, false);
  if (!r && dbus::is_service_missing(r.error())) co_return false;
  co_return r;
}

}  // namespace

Authority::Authority(dbus::BusAddress bus, runtime::Executor ex) : bus_(std::move(bus)), executor_(std::move(ex)) {}

runtime::Awaitable<diagnostics::Result<bool>> Authority::check(std::string action, std::string reason) const {
  return run_check(bus_, executor_, std::move(action), std::move(reason));
}

}  // namespace polkit
