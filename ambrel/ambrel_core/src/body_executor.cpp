/*
 * Runs one body's work on the polling thread until the queue is empty or the limit is reached,
 * then passes the rest to the runtime.
 */
#include "body_executor.hpp"

#include <boost/asio/post.hpp>

namespace ambrel_core::engine_runtime {

void BodyDriver::begin() {
  std::lock_guard lock(mutex_);
  driving_ = true;
}

void BodyDriver::hand_over_locked() {
  // In order, behind each other, on the runtime's thread.
  for (auto& work : ready_) {
    boost::asio::post(runtime_, [w = std::shared_ptr<AnyWork>(std::move(work))] { w->run(); });
  }
  ready_.clear();
  driving_ = false;
}

void BodyDriver::drive() {
  for (std::size_t ran = 0;; ++ran) {
    std::unique_ptr<AnyWork> next;
    {
      std::lock_guard lock(mutex_);
      if (ready_.empty() || ran == kDriveLimit) {
        hand_over_locked();
        return;
      }
      next = std::move(ready_.front());
      ready_.pop_front();
    }
    try {
      // Runs without the mutex, because the work may call queue(), which locks it.
      next->run();
    } catch (...) {
      std::lock_guard lock(mutex_);
      // Remaining work still reaches the runtime before the exception leaves.
      hand_over_locked();
      throw;
    }
  }
}

}  // namespace ambrel_core::engine_runtime
