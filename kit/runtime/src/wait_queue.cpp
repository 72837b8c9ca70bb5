#include "runtime/detail/wait_queue.hpp"

#include <atomic>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "parked.hpp"
#include "runtime/errors.hpp"

namespace runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

struct WaitNode final : Parked {
  std::mutex* mutex = nullptr;
  WaitQueue* queue = nullptr;  // set while queued
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  std::atomic<bool> queued{false};
  // (optional: this asio version's move-assignment of any_completion_handler recurses)
  std::optional<asio::any_completion_handler<void(error_code)>> handler;
  asio::any_io_executor ex;
  std::shared_ptr<WaitNode> self;  // keeps the node alive while queued
  std::shared_ptr<void> owner;

  // Mutex held, node queued: take it off the queue and schedule its completion.
  void complete_locked(error_code ec) {
    auto keep = take_locked();
    asio::post(ex, [h = std::move(*handler), ec]() mutable { std::move(h)(ec); });
  }

  // Mutex held, node queued: take it off the queue; the handler stays for the caller to run. The
  // result keeps the node alive while the caller needs it.
  std::shared_ptr<WaitNode> take_locked() {
    queue->unlink(this);
    queued.store(false, std::memory_order_release);
    return std::move(self);
  }

  void abandon() override {
    std::optional<asio::any_completion_handler<void(error_code)>> dropped;
    std::shared_ptr<WaitNode> keep;
    {
      std::lock_guard lock(*mutex);
      if (!queued.load(std::memory_order_relaxed)) return;
      queue->unlink(this);
      queued.store(false, std::memory_order_release);
      dropped.emplace(std::move(*handler));
      handler.reset();
      keep = std::move(self);
    }
    // `dropped` goes out of scope here, outside the lock: it frees the coroutine frame.
  }
};

namespace {

struct CancelHandler {
  std::shared_ptr<WaitNode> node;
  void operator()(asio::cancellation_type type) const {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    if (!node->queued.load(std::memory_order_acquire)) return;
    std::lock_guard lock(*node->mutex);
    if (node->queued.load(std::memory_order_relaxed)) node->complete_locked(asio::error::operation_aborted);
  }
};

}  // namespace

WaitQueue::~WaitQueue() {
  // Waiters still parked here are ended as cancelled.
  while (head_ != nullptr) head_->complete_locked(asio::error::operation_aborted);
}

void WaitQueue::push(WaitNode* n) {
  n->queue = this;
  n->prev = tail_;
  n->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = n;
  } else {
    head_ = n;
  }
  tail_ = n;
}

void WaitQueue::unlink(WaitNode* n) {
  if (n->prev != nullptr) {
    n->prev->next = n->next;
  } else {
    head_ = n->next;
  }
  if (n->next != nullptr) {
    n->next->prev = n->prev;
  } else {
    tail_ = n->prev;
  }
  n->prev = n->next = nullptr;
  n->queue = nullptr;
}

void WaitQueue::notify_one() {
  if (head_ != nullptr) head_->complete_locked({});
}

void WaitQueue::notify_all() {
  while (head_ != nullptr) head_->complete_locked({});
}

void WaitQueue::notify_all_inline(std::unique_lock<std::mutex>& lock) {
  // Taken off the queue first, all of them: a waiter resumed below may park here again before
  // the next one runs, and must not be woken twice by one call. A wake on the receive path
  // usually finds one or two waiters: they are kept without a heap allocation.
  boost::container::small_vector<std::shared_ptr<WaitNode>, 4> woken;
  while (head_ != nullptr) woken.push_back(head_->take_locked());
  lock.unlock();
  for (auto& n : woken) {
    asio::dispatch(n->ex, [h = std::move(*n->handler)]() mutable { std::move(h)(error_code{}); });
  }
}

asio::awaitable<void> WaitQueue::wait(std::mutex& mutex, PredicateRef ready, std::shared_ptr<void> owner) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [this, &mutex, ready, &owner](auto handler) {
        std::unique_lock lock(mutex);
        if (ready()) {
          lock.unlock();
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, asio::append(std::move(handler), error_code{}));
          return;
        }
        auto node = std::make_shared<WaitNode>();
        node->mutex = &mutex;
        node->owner = std::move(owner);
        node->ex = asio::get_associated_executor(handler);
        node->handler.emplace(std::move(handler));
        // The type-erased handler owns the slot now; hook into the slot it exposes.
        auto slot = asio::get_associated_cancellation_slot(*node->handler);
        if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{node});
        node->self = node;
        node->queued.store(true, std::memory_order_relaxed);
        push(node.get());
        track_parked(node->ex, node);
      },
      asio::use_awaitable);
  // Woken, but cancelled before running again: take nothing, and pass the wake-up on so no
  // other waiter misses it.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    {
      std::lock_guard lock(mutex);
      notify_one();
    }
    throw_cancelled();
  }
}

}  // namespace runtime::detail
