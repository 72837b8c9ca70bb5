/*
 * Moves bytes between two ends through one shared state: a write appends to the peer's queue, and
 * a read sleeps until its own queue has bytes or the stream is over. Sides are 0 and 1, so 1 -
 * side_ is the peer. Writing, shutdown and closing each notify after changing the state, or a
 * sleeping reader would never wake.
 */
#include "memory_pipe.hpp"

namespace pellok_relay::test {

PipeEnd::~PipeEnd() {
  close();
}

runtime::Awaitable<diagnostics::Result<std::size_t>> PipeEnd::read_some(std::span<std::uint8_t> buffer) {
  auto& s = *shared_;
  co_await s.notify.wait_until([&] { return !s.bytes[side_].empty() || s.ended[side_] || s.closed; });
  // Queued bytes are still delivered after a shutdown or close. Once the queue is empty, shutdown
  // reads as 0 bytes and a bare close as an error.
  if (s.bytes[side_].empty()) {
    if (s.closed && !s.ended[side_]) co_return diagnostics::Error(pellok_http::StreamErrc::Closed);
    co_return std::size_t{0};
  }
  std::size_t n = 0;
  while (n < buffer.size() && !s.bytes[side_].empty()) {
    buffer[n++] = s.bytes[side_].front();
    s.bytes[side_].pop_front();
  }
  co_return n;
}

runtime::Awaitable<diagnostics::Result<void>> PipeEnd::write_all(pellok_http::ConstBuffers buffers) {
  auto& s = *shared_;
  if (s.closed || s.ended[1 - side_]) co_return diagnostics::Error(pellok_http::StreamErrc::Closed);
  ++s.writes[side_];
  for (const auto& b : buffers) s.bytes[1 - side_].insert(s.bytes[1 - side_].end(), b.begin(), b.end());
  s.notify.notify_all();
  co_return diagnostics::Result<void>{};
}

runtime::Awaitable<diagnostics::Result<void>> PipeEnd::shutdown() {
  shared_->ended[1 - side_] = true;
  shared_->notify.notify_all();
  co_return diagnostics::Result<void>{};
}

void PipeEnd::close() {
  shared_->closed = true;
  shared_->notify.notify_all();
}

std::optional<pellok_http::Endpoint> PipeEnd::local_endpoint() const {
  return std::nullopt;
}

std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> pipe(std::shared_ptr<PipeShared>* shared) {
  auto s = std::make_shared<PipeShared>();
  if (shared) *shared = s;
  return {std::make_unique<PipeEnd>(s, 0), std::make_unique<PipeEnd>(s, 1)};
}

}  // namespace pellok_relay::test
