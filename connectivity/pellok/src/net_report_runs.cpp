/*
 * Turns a run request into a detached task over a shared NetReportClient. start() handles the
 * cases that need no client, then moves the request, permit included, into run_report(), which
 * keeps it until the run is over. The factory builds client and runner from the shared services
 * and one socket's settings.
 */
#include "net_report_runs.hpp"

#include "runtime/errors.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/until.hpp"

namespace pellok {

namespace {

runtime::Awaitable<void> run_report(NetReportRun run, std::shared_ptr<NetReportClient> client,
                                    runtime::CancellationToken run_token) {
  const auto report_token = run_token.child();
  const auto deadline = runtime::current_clock().now() + kReportRunLimit;
  {
    // The run token first, then the report, then the deadline.
    auto outcome = co_await runtime::select_biased(
        run_token.cancelled(),
        runtime::until(deadline, client->get_report(report_token, run.ipv4_available, run.ipv6_available,
                                                    is_major(run.reason))));
    // Index 0 means shutdown, and an empty value at index 1 means the deadline passed. Neither
    // publishes anything, so the previous value stays.
    if (outcome.index() == 1 && std::get<1>(outcome)) {
      run.value.set(NetReportValue{std::move(*std::get<1>(outcome)), run.reason});
    }
  }
  try {
    co_await run.done.send(std::monostate{});
  } catch (const runtime::SystemError& e) {
    // A closed channel only means that nobody waits for the signal, so the run goes on to release
    // the permit. Any other error is passed on.
    if (e.code() != runtime::make_error_code(runtime::RuntimeErrc::Closed)) throw;
  }
  // Only now may the next run take the client.
  run.permit.release();
}

}  // namespace

ClientNetReportRunner::ClientNetReportRunner(runtime::Executor executor, std::shared_ptr<NetReportClient> client,
                                             RelayMap relay_map)
    : executor_(std::move(executor)), client_(std::move(client)), relay_map_(std::move(relay_map)) {}

void ClientNetReportRunner::start(NetReportRun run) {
  if (run.shutdown.is_cancelled()) return;  // the permit goes with `run`
  // With no relays the client is not asked: a value with the run's reason but no report is
  // published at once.
  if (relay_map_.is_empty()) {
    run.value.set(NetReportValue{std::nullopt, run.reason});
    return;
  }
  // Taken before the call below, because run is moved there and the order in which arguments are
  // evaluated is not fixed.
  auto run_token = run.shutdown.child();
  runtime::spawn(executor_, run_report(std::move(run), client_, std::move(run_token))).detach();
}

std::shared_ptr<NetReportRunner> ClientNetReportRunnerFactory::create(NetReportSettings settings) {
  ProbeContext context{services_.proxy_url, services_.dns_resolver, nullptr};
  // Needs both the settings and a dialer maker. Otherwise qad stays null and address discovery
  // returns no results.
  if (settings.qad && services_.qad_dialer) context.qad = services_.qad_dialer(*settings.qad);
  // The creation time stands as the last full report, so the 300-second interval counts from
  // there.
  NetReportClientConfig config{services_.tls,
                               std::move(context),
                               settings.relay_map,
                               settings.probes,
                               settings.captive_portal_check,
                               settings.created_at,
                               false};
  return std::make_shared<ClientNetReportRunner>(
      services_.executor, std::make_shared<NetReportClient>(std::move(config)), settings.relay_map);
}

}  // namespace pellok
