#include "ambrel_hosting/ambrel_helper.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ambrel_hosting/ambrel_endpoints.hpp"
#include "ambrel_hosting/local_services.hpp"
#include "dependencies/dependencies.hpp"

namespace ambrel_hosting {
namespace {

runtime::Awaitable<std::shared_ptr<ambrel_core_bindings::AmbrelHostProtocol>> bind_engine_host(Bytes key) {
  auto bind = ambrel_core_bindings::AmbrelHost::bind(std::move(key));
  std::shared_ptr<ambrel_core_bindings::AmbrelHostProtocol> host = co_await std::move(bind);
  co_return host;
}

runtime::Awaitable<std::optional<power::SystemPower::Event>> next_power_event(
    std::shared_ptr<power::SystemPower> power) {
  auto next = power->next();
  co_return co_await std::move(next);
}

runtime::Awaitable<diagnostics::Result<PowerEvents>> logind_power_events(runtime::Executor ex) {
  auto made = power::SystemPower::events(dbus::BusAddress::system(), ex);
  auto events = co_await std::move(made);
  if (!events) co_return std::move(events).error();
  // Dropping the last copy of `next` drops the events and with them the inhibitor.
  auto power = std::make_shared<power::SystemPower>(std::move(*events));
  co_return PowerEvents{[power] { return next_power_event(power); }};
}

// A shorter wait, for tests that run the program as a process or the application in theirs and
// would otherwise wait its whole length: whole milliseconds from `name`, at most `usual`.
std::optional<std::chrono::milliseconds> test_wait(const char* name, std::chrono::milliseconds usual) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  std::int64_t ms = 0;
  const char* end = text + std::strlen(text);
  const auto [at, error] = std::from_chars(text, end, ms);
  if (error != std::errc() || at != end || ms <= 0 || std::chrono::milliseconds(ms) > usual) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

AmbrelHostingEnvironment AmbrelHostingEnvironment::live(runtime::Executor executor, std::string host_name) {
  AmbrelHostingEnvironment env;
  env.executor = executor;
  env.defaults = group_defaults();
  env.switch_signal = AmbrelSwitch::shared();
  env.bind = bind_engine_host;
  env.host_name = std::move(host_name);
  env.notices = *dependencies::get<AmbrelSessionNoticeClient>();
  env.power_events = [executor] { return logind_power_events(executor); };
  env.answering_services = [] { return ambrel_hosting::answering_services(); };
  env.serving_started = [](const ambrel_address::AmbrelAddress& address) {
    AmbrelEndpoints::shared().own_host_serving(address);
  };
  // Each line about an unreachable relay comes 30 s on.
  env.relay_wait = test_wait("KR_TEST_RELAY_WAIT_MS", AmbrelHelper::kRelayWait);
  // A keyring unlocked after a failed attempt gives hosting at the next one, a minute on.
  env.retry = test_wait("KR_TEST_RETRY_MS", AmbrelHelper::kRetry);
  return env;
}

}  // namespace ambrel_hosting
