/*
 * Runs an effect's coroutine on the effects executor and posts its results and its end to the home
 * executor, so neither runs inline in the effect. StoreTask holds just weak pointers: once its
 * effects are gone, it has nothing to cancel and counts as not running.
 */
#include "feature_store/store.hpp"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "diagnostics/issue.hpp"
#include "runtime/errors.hpp"

namespace feature_store {

void StoreTask::cancel() const {
  for (const auto& weak : effects_) {
    if (auto effect = weak.lock()) effect->cancel();
  }
}

bool StoreTask::is_running() const {
  for (const auto& weak : effects_) {
    auto effect = weak.lock();
    if (effect && !effect->task.is_finished()) return true;
  }
  return false;
}

namespace detail {

void report_effect_failure(const std::exception_ptr& error) {
  if (!error || runtime::is_cancellation(error)) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    diagnostics::report_issue(std::string("An effect failed: ") + e.what());
  } catch (...) {
    diagnostics::report_issue("An effect failed with an unknown error");
  }
}

void deliver_home(const runtime::Executor& home, const std::weak_ptr<RunningEffect>& effect,
                  std::function<void()> deliver) {
  auto self = effect.lock();
  if (!self || self->is_cancelled()) return;
  // Cancellation may come between this post and its turn on `home`, so it is checked again there.
  // The captured pointer keeps the effect alive until then.
  boost::asio::post(home, [self = std::move(self), deliver = std::move(deliver)]() {
    if (!self->is_cancelled()) deliver();
  });
}

namespace {

runtime::Awaitable<void> run_effect_body(std::function<runtime::Awaitable<void>()> body, runtime::Executor home,
                                         std::function<void()> ended) {
  // `body` lives in this frame, so a coroutine lambda's captures outlive its run.
  try {
    co_await body();
  } catch (...) {
    report_effect_failure(std::current_exception());
  }
  // Reached after a normal return and after an exception alike, so `ended` is posted in both
  // cases, later than whatever the body itself had posted.
  boost::asio::post(home, std::move(ended));
}

}  // namespace

void launch_effect(RunningEffect& running, const runtime::Executor& effects, const runtime::Executor& home,
                   std::function<runtime::Awaitable<void>()> body, std::function<void()> ended) {
  running.task = runtime::spawn<void>(effects, run_effect_body(std::move(body), home, std::move(ended)));
}

}  // namespace detail
}  // namespace feature_store
