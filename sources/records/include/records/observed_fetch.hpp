#pragma once
// Observed fetches: the result of a request against the database, kept current
// as the database changes.
//
// A fetch holds a value of type V (with equality) and the error of its last
// load (none after a successful load). load() runs the request on a reader and
// waits for it. observe() hands each distinct value to a consumer, re-running
// the request after every commit the database sees (this process's, and other
// processes' when the database watches them); follow() moves the fetch to
// another request without showing an intermediate value. Both run until the
// awaiting task is cancelled, and then return normally.
//
// Threads: the consumer runs on the awaiting coroutine's executor, one call at
// a time: the next value is not taken before the consumer returned. A fetch is
// a handle: copies share one fetch; replace() makes this handle show another's
// values.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "diagnostics/result.hpp"
#include "records/database.hpp"
#include "records/default_database.hpp"
#include "runtime/errors.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"

namespace records {

template <class V>
class ObservedFetch {
 public:
  using Request = std::function<diagnostics::Result<V>(DatabaseConnection&)>;
  using Consumer = std::function<runtime::Awaitable<void>(std::optional<V>)>;

  ObservedFetch(V initial, Request request, std::shared_ptr<Database> db)
      : state_(std::make_shared<State>(std::move(initial), std::move(request), std::move(db))) {}
  /// On the dependency container's default database; when it cannot be had,
  /// every load fails with its error.
  ObservedFetch(V initial, Request request)
      : state_(std::make_shared<State>(std::move(initial), std::move(request), nullptr)) {
    auto db = defaultDatabase();
    if (db) {
      state_->db = std::move(*db);
    } else {
      state_->error = db.error();
      state_->open_error = std::move(db).error();
    }
  }

  V value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  std::optional<diagnostics::Error> loadError() const {
    std::lock_guard lock(state_->mutex);
    return state_->error;
  }
  const std::shared_ptr<Database>& database() const noexcept { return state_->db; }

  /// Runs the request and waits; the value on success, the error kept on failure.
  runtime::Awaitable<diagnostics::Result<void>> load() {
    auto state = state_;
    if (!state->db) co_return *state->open_error;
    auto r = co_await state->db->template read<V>(state->request);
    std::lock_guard lock(state->mutex);
    if (!r) {
      state->error = r.error();
      co_return std::move(r).error();
    }
    state->value = std::move(*r);
    state->error.reset();
    co_return diagnostics::Result<void>{};
  }

  /// From now on this handle shows `other`'s values.
  void replace(const ObservedFetch& other) { state_ = other.state_; }

  runtime::Awaitable<void> observe(Consumer consumer);
  runtime::Awaitable<void> follow(Request request, std::function<runtime::Awaitable<void>()> consumer);

 private:
  struct State {
    State(V v, Request r, std::shared_ptr<Database> d) : value(std::move(v)), request(std::move(r)), db(std::move(d)) {}
    std::mutex mutex;
    V value;
    std::optional<diagnostics::Error> error;
    Request request;
    std::shared_ptr<Database> db;
    std::optional<diagnostics::Error> open_error;  ///< why there is no database
  };

  // The value as an observation sees it: absent while the last load failed.
  std::optional<V> current() const {
    std::lock_guard lock(state_->mutex);
    if (state_->error) return std::nullopt;
    return state_->value;
  }

  std::shared_ptr<State> state_;
};

template <class V>
runtime::Awaitable<void> ObservedFetch<V>::observe(Consumer consumer) {
  try {
    if (!state_->db) {
      co_await consumer(std::nullopt);
      co_return;
    }
    auto changes = state_->db->changes();
    (void)changes.get_and_update();
    auto loaded = co_await load();
    if (!loaded) {
      co_await consumer(std::nullopt);
      co_return;
    }
    std::optional<std::optional<V>> last;  // nothing handed yet
    for (;;) {
      auto v = current();
      if (!last || !(*last == v)) {
        last = v;
        co_await consumer(std::move(v));
      }
      if (!co_await changes.changed()) co_return;
      (void)co_await load();
    }
  } catch (...) {
    if (runtime::is_cancellation(std::current_exception())) co_return;
    throw;
  }
}

template <class V>
runtime::Awaitable<void> ObservedFetch<V>::follow(Request request, std::function<runtime::Awaitable<void>()> consumer) {
  try {
    if (!state_->db) co_return;
    ObservedFetch next(value(), std::move(request), state_->db);
    V last_seen = value();
    auto changes = state_->db->changes();
    (void)changes.get_and_update();
    for (;;) {
      (void)co_await next.load();  // the new request's errors are not looked at
      V v = next.value();
      if (!(v == last_seen)) {
        last_seen = v;
        replace(next);
        co_await consumer();
      }
      if (!co_await changes.changed()) co_return;
    }
  } catch (...) {
    if (runtime::is_cancellation(std::current_exception())) co_return;
    throw;
  }
}

}  // namespace records
