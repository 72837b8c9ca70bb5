#pragma once
// One run effect while it runs: its task and whether it was cancelled. Shared by
// the store and the test store; a feature never sees it.
//
// Threads: made, cancelled and dropped on the store's executor; `cancelled` is
// also read by the effect's Send on any thread.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "diagnostics/issue.hpp"
#include "feature_store/effect.hpp"
#include "runtime/errors.hpp"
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

template <class Action>
runtime::Awaitable<void> run_effect_body(typename Effect<Action>::Body body, Send<Action> send,
                                         runtime::Executor home, std::function<void()> ended) {
  // `body` lives in this frame, so a coroutine lambda's captures outlive its run.
  try {
    co_await body(std::move(send));
  } catch (...) {
    report_effect_failure(std::current_exception());
  }
  boost::asio::post(home, std::move(ended));
}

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
    auto self = weak.lock();
    if (!self || self->is_cancelled()) return;
    boost::asio::post(home, [self = std::move(self), deliver, action = std::move(action)]() mutable {
      if (!self->is_cancelled()) deliver(std::move(action));
    });
  });
  running->task = runtime::spawn<void>(
      effects, run_effect_body<Action>(std::move(body), std::move(send), home, std::move(ended)));
  return running;
}

}  // namespace feature_store::detail
