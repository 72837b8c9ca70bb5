/*
 * Cancellation tokens as a tree of shared states. Cancelling sets a one-way flag, wakes waiting
 * coroutines and runs the registered handlers on the cancelling thread. A child hangs on its
 * parent through such a handler, so cancellation travels down, not up. Children own their parent,
 * while parents and registrations refer back weakly. The state's mutex decides races between
 * cancelling, registering and unregistering.
 */
#include "runtime/cancellation.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "runtime/detail/wait_queue.hpp"
#include "runtime/errors.hpp"

namespace runtime {

namespace detail {

struct TokenState {
  std::mutex mutex;
  std::condition_variable handler_done;
  std::atomic<bool> cancelled{false};
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> handlers;
  std::uint64_t running_id = 0;  // handler being run by cancel(), 0 when none
  std::thread::id running_thread;
  WaitQueue waiters;
  CancellationRegistration parent_link;  // unregisters from the parent when this token dies
  std::shared_ptr<TokenState> parent;    // a chain holds while its far end lives

  // Runs before the members are destroyed, so `parent` still keeps the upper state alive while the
  // handler is taken out of it.
  ~TokenState() { parent_link.reset(); }

  void cancel() {
    std::unique_lock lock(mutex);
    // A repeated call returns at once, even while the first is still running handlers.
    if (cancelled.exchange(true)) return;
    waiters.notify_all();
    while (!handlers.empty()) {
      // Looked up afresh each round, since handlers may change the map while the lock is off. With
      // ids 1, 2, 3, if handler 1 resets registration 2, the next round finds 3.
      auto it = handlers.begin();
      running_id = it->first;
      running_thread = std::this_thread::get_id();
      auto fn = std::move(it->second);
      handlers.erase(it);
      lock.unlock();
      try {
        fn();
      } catch (...) {
        // A failing handler must not stop the others.
      }
      lock.lock();
      running_id = 0;
      handler_done.notify_all();
    }
  }
};

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken CancellationToken::child() const {
  auto c = std::make_shared<detail::TokenState>();
  std::weak_ptr<detail::TokenState> weak = c;
  c->parent = state_;
  // If the parent is already cancelled, the handler runs inside this call and the child starts
  // cancelled.
  c->parent_link = on_cancel([weak] {
    if (auto s = weak.lock()) s->cancel();
  });
  return CancellationToken(std::move(c));
}

void CancellationToken::cancel() const {
  state_->cancel();
}

bool CancellationToken::is_cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

CancellationRegistration CancellationToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mutex);
    // cancel() sets the flag under this mutex, so a handler is either stored before its loop
    // starts or run here by the caller.
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      auto id = state_->next_id++;
      state_->handlers.emplace(id, std::move(fn));
      return CancellationRegistration(state_, id);
    }
  }
  fn();
  return CancellationRegistration();
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  // Held in the coroutine frame, so the state outlives the token during the wait.
  auto s = state_;
  auto ready = [&s] { return s->cancelled.load(std::memory_order_relaxed); };
  if (ready()) co_return;
  co_await s->waiters.wait(s->mutex, ready, s);
}

void CancellationToken::throw_if_cancelled() const {
  if (is_cancelled()) throw_cancelled();
}

CancellationRegistration::~CancellationRegistration() {
  reset();
}

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancellationRegistration::reset() {
  auto s = state_.lock();
  state_.reset();
  auto id = std::exchange(id_, 0);
  if (!s || id == 0) return;
  std::unique_lock lock(s->mutex);
  if (s->handlers.erase(id) != 0) return;
  // Running now on another thread: wait for it to end, so nothing it uses goes away under it.
  if (s->running_thread != std::this_thread::get_id()) {
    s->handler_done.wait(lock, [&] { return s->running_id != id; });
  }
}

// Leaves the handler in place: it still runs on cancel, but can no longer be unregistered.
void CancellationRegistration::release() noexcept {
  state_.reset();
  id_ = 0;
}

// Asks the calling coroutine's own asio cancellation state, independent of any token.
boost::asio::awaitable<bool> cancellation_requested() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace runtime
