/*
 * Turns an account probe's answers into a stream of account states, and remembers which account
 * was confirmed last. Behind each state stream, one task relays change events, another ticks at a
 * fixed interval, and both feed a single trigger stream. A third task reads the triggers in turn,
 * so the probe is never asked twice at once, and passes on a state only when it differs from the
 * last one sent. Recording a confirmed account is a separate step that also clears key entries
 * when the account changes.
 */
#include "ambrel_hosting/ambrel_accounts.hpp"

#include <memory>

#include "ambrel_hosting/shared_state.hpp"
#include "diagnostics/issue.hpp"
#include "runtime/errors.hpp"
#include "runtime/task_group.hpp"
#include "runtime/time.hpp"
#include "user_defaults/user_defaults.hpp"

namespace ambrel_hosting::ambrel_accounts {
namespace {

using sync_runtime_models::SyncRuntimeAccountProbe;

enum class Trigger { AccountChanged, Retry };

runtime::Awaitable<void> relay_changes(runtime::AsyncStream<AccountChange> changes,
                                       runtime::StreamProducer<Trigger> triggers) {
  for (;;) {
    auto change = co_await changes.next();
    if (!change) co_return;
    triggers.yield(Trigger::AccountChanged);
  }
}

runtime::Awaitable<void> tick_retries(runtime::StreamProducer<Trigger> triggers) {
  try {
    for (;;) {
      co_await runtime::sleep(kRetryInterval);
      triggers.yield(Trigger::Retry);
    }
  } catch (...) {
    // The sleep fails only when the work is cancelled: the ticker just ends.
  }
}

runtime::Awaitable<void> evaluate(SyncRuntimeAccountProbe probe, runtime::AsyncStream<Trigger> triggers,
                                  runtime::StreamProducer<AmbrelAccountState> out) {
  std::optional<AmbrelAccountState> last;
  bool settled = false;
  for (;;) {
    auto trigger = co_await triggers.next();
    if (!trigger) co_return;
    // Ticks matter only while the last question went unanswered; once settled, nothing but a
    // change event asks the probe again.
    if (*trigger == Trigger::Retry && settled) continue;
    std::optional<AmbrelAccountState> state;
    try {
      auto account = co_await probe.current();
      if (const auto* f = account.fingerprint()) {
        state = AmbrelAccountState::confirmed_as(*f);
      } else if (account.isSignedOut()) {
        state = AmbrelAccountState::signed_out();
      }
    } catch (...) {
      if (runtime::is_cancellation(std::current_exception())) throw;
      // A failing probe is asked again at the next tick or change.
    }
    // No answer sends nothing and leaves `last` alone: confirmed A, a failure, then A again
    // reaches the consumer as one state.
    if (!state) {
      settled = false;
      continue;
    }
    if (last != state) {
      out.yield(*state);
      last = state;
    }
    settled = true;
  }
}

runtime::Awaitable<void> follow(runtime::Executor ex, SyncRuntimeAccountProbe probe,
                                runtime::AsyncStream<AccountChange> changes,
                                runtime::StreamProducer<AmbrelAccountState> out) {
  auto [triggers_in, triggers] = runtime::make_stream<Trigger>(runtime::StreamBuffering::newest_n(kTriggerBuffer));
  // Asks the probe at once; otherwise the first state would wait for a change or a full
  // kRetryInterval.
  triggers_in.yield(Trigger::AccountChanged);
  try {
    runtime::TaskGroup group(ex);
    group.spawn(relay_changes(std::move(changes), triggers_in));
    group.spawn(tick_retries(triggers_in));
    group.spawn(evaluate(std::move(probe), std::move(triggers), out));
    co_await group.wait();
  } catch (...) {
    out.finish();
    throw;
  }
  out.finish();
}

}  // namespace

runtime::AsyncStream<AccountChange> account_changes() {
  auto [producer, stream] = runtime::make_stream<AccountChange>();
  // Kept open by the consumer alone: there is nothing that reports a change.
  return std::move(stream);
}

runtime::AsyncStream<AmbrelAccountState> states(runtime::Executor ex, SyncRuntimeAccountProbe probe,
                                                runtime::AsyncStream<AccountChange> changes) {
  auto [producer, stream] = runtime::make_stream<AmbrelAccountState>();
  auto task = std::make_shared<runtime::Task<void>>(
      runtime::spawn<void>(ex, follow(ex, std::move(probe), std::move(changes), producer)));
  // The callback holds the task, so the work stops when the consumer's stream ends.
  producer.on_termination([task](runtime::StreamTermination) { task->abort(); });
  return std::move(stream);
}

void confirm(user_defaults::UserDefaults& defaults, const std::string& account,
             const std::vector<AmbrelKeyItem>& items) {
  const auto stored = [&]() -> std::optional<std::string> {
    auto v = defaults.value(kConfirmedAccountKey);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
  };
  if (stored() == account) return;
  // A first confirmation has no previous account and deletes nothing.
  if (const auto previous = stored(); previous && *previous != account) {
    try {
      ambrel_keys::delete_entries(items, account);
    } catch (const std::exception& e) {
      diagnostics::report_issue(e.what());
    }
  }
  // Stored after the deletion, so a process that dies in between still finds the old account and
  // deletes again at the next confirmation.
  defaults.set(kConfirmedAccountKey, boost::json::value(account));
}

}  // namespace ambrel_hosting::ambrel_accounts
