// The endpoint's task runtime: every background task of the endpoint and of its QUIC endpoint is
// spawned through it, numbered, counted, and ended when the runtime is shut down. After
// shutdown begins new tasks are refused: their bodies are dropped unstarted. A task that fails
// (throws anything but its own cancellation) is reported as an issue.
//
// Threads: spawn() may be called from any thread; the tasks run on the runtime's executor.
// shutdown() is awaited once, by the endpoint's close.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pellok/transport_addr.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"

namespace pellok {

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  static std::shared_ptr<Runtime> create(EndpointId id, runtime::Executor executor);

  // Starts `body` as a tracked task and returns its number (0 for the first); none, with the
  // body dropped before this returns, once shutdown has begun. A task started while the token is
  // already cancelled ends without running its body.
  std::optional<std::uint64_t> spawn(runtime::Awaitable<void> body);
  // The spawner the QUIC endpoint takes (EndpointConfig::spawn).
  std::function<void(runtime::Awaitable<void>)> spawner();

  // Cancels every task, refuses new ones and waits until no task is left.
  runtime::Awaitable<void> shutdown();

  [[nodiscard]] const EndpointId& id() const noexcept { return id_; }
  [[nodiscard]] const runtime::Executor& executor() const noexcept { return executor_; }
  [[nodiscard]] std::size_t live_tasks() const;
  [[nodiscard]] bool is_closed() const;
  [[nodiscard]] const runtime::CancellationToken& token() const noexcept { return cancel_; }

  // Runtime { id: PublicKey(..), tasks: TaskTracker { closed: false, live: 0 },
  //           cancel: CancellationToken { is_cancelled: false }, task_counter: 0 }
  [[nodiscard]] std::string debug() const;

 private:
  Runtime(EndpointId id, runtime::Executor executor) : id_(id), executor_(std::move(executor)) {}
  struct Registration;
  static runtime::Awaitable<void> run_task(std::shared_ptr<Registration> reg, runtime::CancellationToken token,
                                           runtime::Awaitable<void> body);
  void task_ended();

  EndpointId id_;
  runtime::Executor executor_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::size_t live_ = 0;
  runtime::Notify idle_;
  runtime::CancellationToken cancel_;
  std::atomic<std::uint64_t> task_counter_{0};
};

}  // namespace pellok
