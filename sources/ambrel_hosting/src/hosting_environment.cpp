#include "ambrel_hosting/ambrel_helper.hpp"

#include "ambrel_hosting/ambrel_endpoints.hpp"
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

runtime::Awaitable<std::optional<PowerEvents>> logind_power_events(runtime::Executor ex) {
  auto made = power::SystemPower::events(dbus::BusAddress::system(), ex);
  auto events = co_await std::move(made);
  if (!events) co_return std::nullopt;
  // Dropping the last copy of `next` drops the events and with them the inhibitor.
  auto power = std::make_shared<power::SystemPower>(std::move(*events));
  co_return PowerEvents{[power] { return next_power_event(power); }};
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
  env.serving_started = [](const ambrel_address::AmbrelAddress& address) {
    AmbrelEndpoints::shared().own_host_serving(address);
  };
  return env;
}

}  // namespace ambrel_hosting
