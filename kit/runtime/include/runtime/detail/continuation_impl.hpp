#pragma once
// Template definitions of runtime/continuation.hpp.

namespace runtime {

template <class T>
struct Continuation<T>::State {
  struct Outcome {
    std::optional<ValueOf<T>> value;
    std::exception_ptr error;
  };
  State(OneshotSender<Outcome> tx, std::source_location w) : sender(std::move(tx)), where(w) {}
  ~State() {
    if (!resumed.load()) {
      report_misuse("Continuation dropped without being resumed", where);
      Outcome o;
      o.error = std::make_exception_ptr(SystemError(make_error_code(Error::continuation_dropped)));
      sender.send(std::move(o));
    }
  }
  // True for the first resume only.
  bool claim(const std::source_location& at) {
    if (resumed.exchange(true)) {
      report_misuse("Continuation resumed more than once", at);
      return false;
    }
    return true;
  }
  std::mutex mutex;
  OneshotSender<Outcome> sender;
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
  typename State::Outcome o;
  o.value.emplace(std::forward<U>(value));
  std::lock_guard lock(state_->mutex);
  state_->sender.send(std::move(o));
}

template <class T>
void Continuation<T>::resume(std::source_location where) requires std::is_void_v<T> {
  if (!state_) {
    report_misuse("Continuation resumed more than once", where);
    return;
  }
  if (!state_->claim(where)) return;
  typename State::Outcome o;
  o.value.emplace();
  std::lock_guard lock(state_->mutex);
  state_->sender.send(std::move(o));
}

template <class T>
void Continuation<T>::resume_throwing(std::exception_ptr e, std::source_location where) {
  if (!state_) {
    report_misuse("Continuation resumed more than once", where);
    return;
  }
  if (!state_->claim(where)) return;
  typename State::Outcome o;
  o.error = e;
  std::lock_guard lock(state_->mutex);
  state_->sender.send(std::move(o));
}

template <class T, class F>
Awaitable<ValueOf<T>> with_continuation(F&& start, std::source_location where) {
  using State = typename Continuation<T>::State;
  auto [tx, rx] = oneshot<typename State::Outcome>();
  start(Continuation<T>(std::make_shared<State>(std::move(tx), where)));
  auto outcome = co_await rx.recv();
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(*outcome.value);
}

}  // namespace runtime
