#include "reportgen.hpp"

#include <boost/asio/this_coro.hpp>

#include "captive_portal.hpp"
#include "pellok/probe_plan.hpp"
#include "runtime/errors.hpp"
#include "runtime/join_set.hpp"
#include "runtime/select.hpp"
#include "runtime/until.hpp"

namespace pellok {

namespace {

// Results are awaited into locals first (docs/compiler-notes.md, "A temporary in a co_await
// expression is destroyed twice ...").
runtime::Awaitable<ReportgenMessage> probe_task(Probe probe, ProbeProto proto, ReportgenInputs inputs,
                                                runtime::CancellationToken token, runtime::Instant started) {
  auto op = run_probe(std::move(probe), proto, inputs.tls, inputs.context, std::move(token), started);
  auto result = co_await std::move(op);
  ReportgenMessage message{ReportgenMessage::ProbeDone{std::move(result)}};
  co_return message;
}

runtime::Awaitable<ReportgenMessage> portal_task(ReportgenInputs inputs) {
  auto op = check_captive_portal(inputs.relay_map, inputs.tls, inputs.context.proxy_url, inputs.context.dns_resolver);
  const auto found = co_await std::move(op);
  ReportgenMessage message{ReportgenMessage::CaptivePortal{found}};
  co_return message;
}

// Starts the tasks and forwards their messages until every task has ended.
runtime::Awaitable<void> run_tasks(ReportgenInputs inputs, runtime::Sender<ReportgenMessage>& out) {
  const auto ex = co_await boost::asio::this_coro::executor;
  runtime::JoinSet<ReportgenMessage> tasks;
  // The run's token and one per set, held until the run ends; nothing here cancels them.
  const runtime::CancellationToken run_token;
  std::vector<runtime::CancellationToken> set_tokens;
  // A previous report with any latency means this run measures relays through address
  // discovery only.
  const bool measured = inputs.last_report && !inputs.last_report->relay_latency.empty();
  if (!measured) {
    for (const auto& set : ProbePlan::create(inputs.relay_map, inputs.protocols)) {
      set_tokens.push_back(run_token.child());
      for (const auto& probe : set.probes) {
        tasks.spawn(ex, probe_task(probe, set.proto, inputs, set_tokens.back().child(),
                                   runtime::current_clock().now()));
      }
    }
  }
  if (inputs.captive_portal_check && !inputs.last_report) tasks.spawn(ex, portal_task(inputs));
  while (auto done = co_await tasks.join_next()) {
    if (!done->completed()) continue;  // a task that failed on its own says nothing
    try {
      co_await out.send(std::move(*done->value));
    } catch (const runtime::SystemError& e) {
      // The reader has gone: the message is dropped and the run goes on.
      if (e.code() != runtime::make_error_code(runtime::RuntimeErrc::Closed)) throw;
    }
  }
}

}  // namespace

runtime::Awaitable<void> reportgen_run(ReportgenInputs inputs, runtime::Sender<ReportgenMessage> out,
                                       runtime::CancellationToken token) {
  if (token.is_cancelled()) co_return;
  // The run first, then its deadline, then the token.
  co_await runtime::select_biased(runtime::within(kReportgenLimit, run_tasks(std::move(inputs), out)),
                                  token.cancelled());
}

}  // namespace pellok
