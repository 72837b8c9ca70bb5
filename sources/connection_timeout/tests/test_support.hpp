#pragma once

// Runs coroutines on one io_context driven by the test itself, with a
// cancellation signal per coroutine, so every interleaving is deterministic.

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace connection_timeout::testing {

namespace asio = boost::asio;

template <class T>
class Spawned {
 public:
  struct State {
    asio::cancellation_signal signal;
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
  };

  explicit Spawned(std::shared_ptr<State> s) : state_(std::move(s)) {}

  void cancel() { state_->signal.emit(asio::cancellation_type::terminal); }
  bool done() const { return state_->done; }
  bool failed() const { return state_->done && state_->error != nullptr; }
  // The value; rethrows the failure; throws std::logic_error while running.
  T get() const {
    if (!state_->done) throw std::logic_error("still running");
    if (state_->error) std::rethrow_exception(state_->error);
    return *state_->value;
  }
  std::exception_ptr error() const { return state_->error; }
  // True when it ended with the cancellation error (operation_aborted).
  bool cancelled() const {
    if (!failed()) return false;
    try {
      std::rethrow_exception(state_->error);
    } catch (const boost::system::system_error& e) {
      return e.code() == asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }

 private:
  std::shared_ptr<State> state_;
};

struct Unit {};

template <class T>
Spawned<T> start(asio::io_context& io, asio::awaitable<T> op) {
  auto state = std::make_shared<typename Spawned<T>::State>();
  asio::co_spawn(io, std::move(op),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e, T v) {
                   state->done = true;
                   state->error = e;
                   if (!e) state->value.emplace(std::move(v));
                 }));
  return Spawned<T>(state);
}

inline Spawned<Unit> start(asio::io_context& io, asio::awaitable<void> op) {
  auto state = std::make_shared<Spawned<Unit>::State>();
  asio::co_spawn(io, std::move(op), asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   state->done = true;
                   state->error = e;
                   if (!e) state->value.emplace();
                 }));
  return Spawned<Unit>(state);
}

// Waits until cancelled, then awaits `op` in the cancelled coroutine (with
// asio's own check at each await switched off, so `op` itself sees it).
template <class T>
asio::awaitable<T> after_cancellation(asio::awaitable<T> op) {
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  boost::system::error_code ignored;
  co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(op);
}

// Runs every ready handler until none is left (bounded).
inline std::size_t settle(asio::io_context& io) {
  std::size_t total = 0;
  for (int round = 0; round < 100000; ++round) {
    io.restart();
    const std::size_t ran = io.poll();
    total += ran;
    if (ran == 0) break;
  }
  return total;
}

}  // namespace connection_timeout::testing
