/*
 * Hands freed heap memory back to the system a while after it is asked to. soon starts one delayed
 * malloc_trim, and further calls before it fires add nothing.
 */
#include "servers/heap_trim.hpp"

#include <malloc.h>

#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace servers {

// Shared with the waiting coroutine, so a HeapTrim may be destroyed while a trim is still due.
struct HeapTrim::State {
  boost::asio::io_context& io;
  runtime::Duration delay;
  bool waiting = false;
  std::uint64_t trims = 0;
};

HeapTrim::HeapTrim(boost::asio::io_context& io, runtime::Duration delay)
    : state_(std::make_shared<State>(State{io, delay})) {}

HeapTrim::~HeapTrim() = default;

void HeapTrim::soon() {
  if (state_->waiting) return;
  state_->waiting = true;
  const auto at = runtime::current_clock().now() + state_->delay;
  // The lambda captures nothing: parameters are copied into the coroutine's frame, while captures
  // would die with the temporary lambda.
  runtime::spawn<void>(state_->io.get_executor(),
                       [](std::shared_ptr<State> s, runtime::Instant when) -> runtime::Awaitable<void> {
                         co_await runtime::sleep_until(when);
                         s->waiting = false;
                         ::malloc_trim(0);
                         ++s->trims;
                       }(state_, at))
      .detach();
}

std::uint64_t HeapTrim::trims() const noexcept {
  return state_->trims;
}

}  // namespace servers
