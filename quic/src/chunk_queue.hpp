#pragma once
// A queue of buffers that holds no memory until something is put in it. A std::deque takes its
// map and a first 512-byte node as soon as it is made, which a stream pays twice (one queue per
// direction) even when it never carries data one way, or none at all while it stays open idle.

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

namespace quic::detail {

template <typename T>
class ChunkQueue {
 public:
  bool empty() const { return !q_ || q_->empty(); }
  std::size_t size() const { return q_ ? q_->size() : 0; }

  // Only while not empty.
  T& front() { return q_->front(); }
  T& back() { return q_->back(); }
  T& operator[](std::size_t i) { return (*q_)[i]; }

  void push_back(T&& v) { queue().push_back(std::move(v)); }
  template <typename... Args>
  T& emplace_front(Args&&... args) {
    return queue().emplace_front(std::forward<Args>(args)...);
  }
  // Only while not empty. Keeps the memory: a queue emptied in passing fills again soon.
  void pop_front() { q_->pop_front(); }
  // Drops the contents and the memory with them.
  void clear() { q_.reset(); }

 private:
  std::deque<T>& queue() {
    if (!q_) q_ = std::make_unique<std::deque<T>>();
    return *q_;
  }
  std::unique_ptr<std::deque<T>> q_;
};

}  // namespace quic::detail
