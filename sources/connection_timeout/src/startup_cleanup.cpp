/*
 * Keeps the state of a starting connection in one variant behind a mutex: registering, claiming or
 * cancelling moves it out of Waiting, and cleanUp turns Registered into Cleaning and spawns
 * run_cleanup. Askers park their continuations in the shared CleanupOperation until task_ended
 * marks it finished, sets Cleaned and resumes them. State changes happen under the lock; spawning
 * and resuming wait until it is released.
 */
#include "connection_timeout/startup_cleanup.hpp"

#include <mutex>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "runtime/continuation.hpp"
#include "runtime/task.hpp"

namespace connection_timeout {

struct ConnectionStartupCancellation::State {
  // The running clean-up: its waiters, resumed when the task ends.
  struct CleanupOperation {
    std::vector<runtime::Continuation<void>> waiters;
    bool finished = false;
  };
  struct Waiting {};
  struct Registered {
    Work work;
  };
  struct Cleaning {
    std::shared_ptr<CleanupOperation> operation;
  };
  struct Cleaned {};
  struct Claimed {};
  struct Cancelled {};

  mutable std::mutex mutex;
  // The order of the alternatives must match Phase, because phase() casts the index: Cleaning is
  // index 2 in both.
  std::variant<Waiting, Registered, Cleaning, Cleaned, Claimed, Cancelled> state = Waiting{};

  void task_ended(const std::shared_ptr<CleanupOperation>& operation) {
    std::vector<runtime::Continuation<void>> waiters;
    {
      std::lock_guard lock(mutex);
      operation->finished = true;
      // Taken out under the lock but resumed after it: a resumed asker that ran right here and
      // called phase() would lock this same non-recursive mutex.
      waiters.swap(operation->waiters);
      // Still the same clean-up: it is over.
      if (auto* cleaning = std::get_if<Cleaning>(&state); cleaning && cleaning->operation == operation) {
        state = Cleaned{};
      }
    }
    for (auto& w : waiters) w.resume();
  }
};

namespace {

// The clean-up, as a task of its own: no asker's cancellation reaches it.
boost::asio::awaitable<void> run_cleanup(ConnectionStartupCancellation::Work work,
                                         std::shared_ptr<ConnectionStartupCancellation::State> state,
                                         std::shared_ptr<ConnectionStartupCancellation::State::CleanupOperation> operation) {
  try {
    // An empty function is skipped, and the state still ends in Cleaned.
    if (work) co_await work();
  } catch (...) {
    // The clean-up is over whatever its end.
  }
  state->task_ended(operation);
}

}  // namespace

ConnectionStartupCancellation::ConnectionStartupCancellation() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<void> ConnectionStartupCancellation::cleanUp() {
  const bool check = co_await boost::asio::this_coro::throw_if_cancelled();
  // With asio's check switched off, the awaits below do not throw in an already cancelled asker;
  // the caller's setting is put back at the end.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  // The local copy keeps the state alive should the guard be destroyed while this coroutine is
  // suspended.
  const auto state = state_;
  const auto executor = co_await boost::asio::this_coro::executor;
  co_await runtime::with_continuation<void>([&](runtime::Continuation<void> resume) {
    resume.on_cancel({});  // a cancelled asker still waits for the clean-up
    Work work;
    std::shared_ptr<State::CleanupOperation> operation;
    {
      std::lock_guard lock(state->mutex);
      if (auto* registered = std::get_if<State::Registered>(&state->state)) {
        work = std::move(registered->work);
        operation = std::make_shared<State::CleanupOperation>();
        // Queued before the task is spawned, so the end of the work cannot miss this asker.
        operation->waiters.push_back(std::move(resume));
        state->state = State::Cleaning{operation};
      } else if (auto* cleaning = std::get_if<State::Cleaning>(&state->state)) {
        if (!cleaning->operation->finished) {
          cleaning->operation->waiters.push_back(std::move(resume));
          return;
        }
      } else if (std::holds_alternative<State::Waiting>(state->state)) {
        // Closes a guard that has no work: a later registerCleanup or claim returns false.
        state->state = State::Cleaned{};
      }
    }
    if (!operation) {
      resume.resume();
      return;
    }
    runtime::spawn<void>(executor, run_cleanup(std::move(work), state, operation)).detach();
  });
  co_await boost::asio::this_coro::throw_if_cancelled(check);
}

bool ConnectionStartupCancellation::registerCleanup(Work work) {
  std::lock_guard lock(state_->mutex);
  if (!std::holds_alternative<State::Waiting>(state_->state)) return false;
  state_->state = State::Registered{std::move(work)};
  return true;
}

bool ConnectionStartupCancellation::claim() {
  std::lock_guard lock(state_->mutex);
  // Claiming from Registered drops the stored work, so a later cleanUp finds nothing to run; once
  // Cleaning has begun, the claim fails.
  if (!std::holds_alternative<State::Waiting>(state_->state) &&
      !std::holds_alternative<State::Registered>(state_->state)) {
    return false;
  }
  state_->state = State::Claimed{};
  return true;
}

bool ConnectionStartupCancellation::cancelStart() {
  std::lock_guard lock(state_->mutex);
  if (!std::holds_alternative<State::Waiting>(state_->state)) return false;
  state_->state = State::Cancelled{};
  return true;
}

ConnectionStartupCancellation::Phase ConnectionStartupCancellation::phase() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<Phase>(state_->state.index());
}

}  // namespace connection_timeout
