#pragma once
// One run effect while it runs: its task and whether it was cancelled. Shared by
// the store and the test store; a feature never sees it.
//
// Threads: made, cancelled and dropped on the store's executor; `cancelled` is
// also read by the effect's Send on any thread.
//
// Only the typed Send and the binding of a body to it are made per action type;
// running the body, posting what it sends home and reporting its end are
// compiled once in store.cpp.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "feature_store/effect.hpp"
#include "runtime/task.hpp"

namespace feature_store::detail {

struct RunningEffect {
  std::atomic<bool> cancelled{false};
  runtime::Task<void> task;

  void cancel() {
    cancelled.store(true, std::memory_order_release);
    task.abort();
  }
  bool is_cancelled() const noexcept { return cancelled.load(std::memory_order_acquire); }
};

/// Reports an effect's failure (anything but its cancellation) as an issue.
void report_effect_failure(const std::exception_ptr& error);

/// Posts `deliver` to `home`, where it runs unless `effect` was cancelled by
/// then; drops it at once when the effect is gone or already cancelled.
void deliver_home(const runtime::Executor& home, const std::weak_ptr<RunningEffect>& effect,
                  std::function<void()> deliver);

/// Runs `body` as `running`'s task on `effects`; a failure is reported, and
/// `ended` is posted to `home` once the body is over (also after a cancellation).
/// `body` is kept until the task ends, so a coroutine lambda's captures outlive its run.
void launch_effect(RunningEffect& running, const runtime::Executor& effects, const runtime::Executor& home,
                   std::function<runtime::Awaitable<void>()> body, std::function<void()> ended);

/// Starts `body` on `effects`. Every action it sends is posted to `home` and
/// handed to `deliver` there unless the effect was cancelled by then; `ended`
/// runs on `home` once the body is over (also after a cancellation).
template <class Action>
std::shared_ptr<RunningEffect> start_effect(const runtime::Executor& effects, const runtime::Executor& home,
                                            typename Effect<Action>::Body body,
                                            std::function<void(Action)> deliver, std::function<void()> ended) {
  auto running = std::make_shared<RunningEffect>();
  std::weak_ptr<RunningEffect> weak = running;
  Send<Action> send([home, weak, deliver = std::move(deliver)](Action action) {
    deliver_home(home, weak, [deliver, action = std::move(action)]() mutable { deliver(std::move(action)); });
  });
  launch_effect(
      *running, effects, home,
      [body = std::move(body), send = std::move(send)]() -> runtime::Awaitable<void> { return body(send); },
      std::move(ended));
  return running;
}

}  // namespace feature_store::detail
