// The entry of the sharing helper of the variant inside the main product.
#include "ambrel_hosting/ambrel_helper.hpp"
#include "runtime/errors.hpp"
#include "switch_signal/notification_stream.hpp"
#include "sync_runtime_models/cloud_account.hpp"

namespace ambrel_hosting {
namespace {

// Answers each leave request in turn: the leaving first, then "left".
runtime::Awaitable<void> answer_leave_requests(switch_signal::NotificationStream requests, Serving* serving,
                                               dbus::BusAddress bus, runtime::Executor ex) {
  for (;;) {
    auto next = requests.next();
    if (!co_await std::move(next)) co_return;
    auto leaving = announce_leaving(*serving);
    co_await std::move(leaving);
    auto answered = switch_signal::post_notification(bus, ex, switch_signal::Notification::Left);
    co_await std::move(answered);
  }
}

}  // namespace

runtime::Awaitable<void> AmbrelHelper::run() {
  auto running = run(sync_runtime_models::SyncRuntimeAccountProbe::cloudKit(sync_runtime_models::liveCloudAccountContainer()),
                     ambrel_accounts::account_changes(), dbus::BusAddress::session());
  co_await std::move(running);
}

runtime::Awaitable<void> AmbrelHelper::run(sync_runtime_models::SyncRuntimeAccountProbe probe,
                                           runtime::AsyncStream<AccountChange> changes, dbus::BusAddress bus) {
  // Registered before serving starts, so that no request made from now on goes unanswered.
  auto registration = switch_signal::notification_stream(bus, env_.executor, switch_signal::Notification::Leave);
  auto requests = co_await std::move(registration);
  if (!requests.registered()) logger().error("Ambrel cannot hear leave requests: no session bus");
  auto listener = runtime::spawn<void>(env_.executor,
                                       answer_leave_requests(std::move(requests), env_.serving, bus, env_.executor));
  auto serving = serve(std::move(probe), std::move(changes));
  co_await std::move(serving);
  listener.abort();
}

}  // namespace ambrel_hosting
