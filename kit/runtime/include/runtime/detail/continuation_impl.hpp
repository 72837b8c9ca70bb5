#pragma once
// Template definitions of runtime/continuation.hpp.

namespace runtime {

namespace detail {

/// What both sides of one continuation share: the wait and the value it is resumed with (written
/// under the wait's lock, read by the coroutine once woken).
template <class T>
struct ContinuationSlot {
  std::shared_ptr<ContinuationWait> wait = make_continuation_wait();
  std::optional<ValueOf<T>> value;
};

}  // namespace detail

template <class T>
struct Continuation<T>::State {
  State(std::shared_ptr<detail::ContinuationSlot<T>> s, std::source_location w) : slot(std::move(s)), where(w) {}
  ~State() {
    if (resumed.load()) return;
    // Nobody waits any more (cancelled, or its context shut down): nothing hangs, nothing to say.
    if (detail::continuation_waiter_gone(*slot->wait)) return;
    report_misuse("Continuation dropped without being resumed", where);
    detail::fail_continuation_wait(*slot->wait,
                                   std::make_exception_ptr(SystemError(make_error_code(RuntimeErrc::ContinuationDropped))));
  }
  // True for the first resume only.
  bool claim(const std::source_location& at) {
    if (resumed.exchange(true)) {
      report_misuse("Continuation resumed more than once", at);
      return false;
    }
    return true;
  }
  std::shared_ptr<detail::ContinuationSlot<T>> slot;
  std::source_location where;
  std::atomic<bool> resumed{false};
};

template <class T>
Continuation<T>::~Continuation() = default;

template <class T>
template <class U>
void Continuation<T>::resume(U&& value, std::source_location where) requires(!std::is_void_v<T>) {
  if (!state_) {
    report_misuse("Continuation resumed more than once", where);
    return;
  }
  if (!state_->claim(where)) return;
  auto& slot = *state_->slot;
  detail::complete_continuation_wait(*slot.wait, [&slot, &value] { slot.value.emplace(std::forward<U>(value)); });
}

template <class T>
void Continuation<T>::resume(std::source_location where) requires std::is_void_v<T> {
  if (!state_) {
    report_misuse("Continuation resumed more than once", where);
    return;
  }
  if (!state_->claim(where)) return;
  auto& slot = *state_->slot;
  detail::complete_continuation_wait(*slot.wait, [&slot] { slot.value.emplace(); });
}

template <class T>
void Continuation<T>::resume_throwing(std::exception_ptr e, std::source_location where) {
  if (!state_) {
    report_misuse("Continuation resumed more than once", where);
    return;
  }
  if (!state_->claim(where)) return;
  detail::fail_continuation_wait(*state_->slot->wait, std::move(e));
}

template <class T>
void Continuation<T>::on_cancel(std::function<void()> handler) {
  if (state_) detail::set_continuation_cancel_handler(*state_->slot->wait, std::move(handler));
}

template <class T, class F>
Awaitable<ValueOf<T>> with_continuation(F&& start, std::source_location where) {
  using State = typename Continuation<T>::State;
  auto slot = std::make_shared<detail::ContinuationSlot<T>>();
  start(Continuation<T>(std::make_shared<State>(slot, where)));
  co_await detail::await_continuation(*slot->wait);
  co_return std::move(*slot->value);
}

}  // namespace runtime
