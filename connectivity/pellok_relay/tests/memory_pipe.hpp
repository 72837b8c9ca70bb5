#pragma once
// Two byte streams joined in memory, for tests on the manual clock: what one end writes the
// other reads. Closing either end ends both directions; shutdown() ends the writer's direction.
// The bodies are compiled once, in memory_pipe.cpp, not in every test unit that includes this.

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
  ~PipeEnd() override;

  runtime::Awaitable<diagnostics::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  runtime::Awaitable<diagnostics::Result<void>> write_all(pellok_http::ConstBuffers buffers) override;
  runtime::Awaitable<diagnostics::Result<void>> shutdown() override;
  void close() override;
  std::optional<pellok_http::Endpoint> local_endpoint() const override;

 private:
  std::shared_ptr<PipeShared> shared_;
  int side_;
};

std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> pipe(std::shared_ptr<PipeShared>* shared = nullptr);

}  // namespace pellok_relay::test
