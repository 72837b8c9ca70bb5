#pragma once
// A group of child tasks doing one job together: the first failure cancels the others, and is
// rethrown by wait() once every child has ended. Dropping the group aborts its children.

#include <exception>
#include <memory>

#include "runtime/join_set.hpp"

namespace runtime {

class TaskGroup {
 public:
  /// Children run on `ex`; their tokens are children of the group's token, itself a child of
  /// `parent` when given.
  explicit TaskGroup(Executor ex);
  TaskGroup(Executor ex, const CancellationToken& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  /// Starts a child. After the group was cancelled or a child failed, the child starts cancelled.
  void spawn(Awaitable<void> body);

  /// Waits until every child has ended. Rethrows the first failure (other than cancellation
  /// caused by the group itself). If no child failed but one ended cancelled (the group was
  /// cancelled from outside), throws the cancellation error. Cancelling the waiting coroutine cancels the
  /// group and still waits for every child to end before throwing.
  Awaitable<void> wait();

  /// Cancels every child.
  void cancel();
  const CancellationToken& token() const noexcept { return token_; }
  std::size_t size() const { return set_.size(); }

 private:
  struct Failure;
  Executor executor_;
  CancellationToken token_;
  std::shared_ptr<Failure> failure_;
  JoinSet<void> set_;
};

}  // namespace runtime
