#pragma once
// Two byte streams joined in memory, for tests on the manual clock: what one end writes the
// other reads. Closing either end ends both directions; shutdown() ends the writer's direction.

#include <deque>
#include <memory>
#include <utility>

#include "pellok_http/byte_stream.hpp"
#include "pellok_http/stream_errors.hpp"
#include "runtime/notify.hpp"

namespace pellok_relay::test {

struct PipeShared {
  std::deque<std::uint8_t> bytes[2];  // bytes[i]: written towards end i
  bool ended[2] = {false, false};     // no more bytes towards end i
  bool closed = false;
  std::size_t writes[2] = {0, 0};     // write_all calls made by end i
  runtime::Notify notify;
};

class PipeEnd final : public pellok_http::ByteStream {
 public:
  PipeEnd(std::shared_ptr<PipeShared> shared, int side) : shared_(std::move(shared)), side_(side) {}
  ~PipeEnd() override { close(); }

  runtime::Awaitable<diagnostics::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto& s = *shared_;
    co_await s.notify.wait_until([&] { return !s.bytes[side_].empty() || s.ended[side_] || s.closed; });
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
  runtime::Awaitable<diagnostics::Result<void>> write_all(pellok_http::ConstBuffers buffers) override {
    auto& s = *shared_;
    if (s.closed || s.ended[1 - side_]) co_return diagnostics::Error(pellok_http::StreamErrc::Closed);
    ++s.writes[side_];
    for (const auto& b : buffers) s.bytes[1 - side_].insert(s.bytes[1 - side_].end(), b.begin(), b.end());
    s.notify.notify_all();
    co_return diagnostics::Result<void>{};
  }
  runtime::Awaitable<diagnostics::Result<void>> shutdown() override {
    shared_->ended[1 - side_] = true;
    shared_->notify.notify_all();
    co_return diagnostics::Result<void>{};
  }
  void close() override {
    shared_->closed = true;
    shared_->notify.notify_all();
  }
  std::optional<pellok_http::Endpoint> local_endpoint() const override { return std::nullopt; }

 private:
  std::shared_ptr<PipeShared> shared_;
  int side_;
};

inline std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> pipe(std::shared_ptr<PipeShared>* shared = nullptr) {
  auto s = std::make_shared<PipeShared>();
  if (shared) *shared = s;
  return {std::make_unique<PipeEnd>(s, 0), std::make_unique<PipeEnd>(s, 1)};
}

}  // namespace pellok_relay::test
