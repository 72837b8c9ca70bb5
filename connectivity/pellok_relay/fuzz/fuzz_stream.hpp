// A byte stream that hands out the fuzzer's bytes as what the server sent, in reads of varying
// size, then ends; what the client writes is discarded. Everything completes at once, so the
// code under test runs to its end (or to a timer) without real I/O.
#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "pellok_http/byte_stream.hpp"
#include "pellok_http/stream_errors.hpp"
#include "runtime/clock.hpp"
#include "runtime/executor.hpp"

namespace pellok_relay::fuzz {

class ServerBytes final : public pellok_http::ByteStream {
 public:
  explicit ServerBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

  runtime::Awaitable<diagnostics::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (closed_) co_return diagnostics::Error(pellok_http::StreamErrc::Closed);
    // Reads of 1 to 61 bytes, so headers and frames arrive split at many places.
    const std::size_t chunk = 1 + (reads_++ * 7) % 61;
    const std::size_t n = std::min({buffer.size(), bytes_.size() - at_, chunk});
    if (n > 0) std::memcpy(buffer.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  runtime::Awaitable<diagnostics::Result<void>> write_all(pellok_http::ConstBuffers) override {
    if (closed_) co_return diagnostics::Error(pellok_http::StreamErrc::Closed);
    co_return diagnostics::Result<void>{};
  }
  runtime::Awaitable<diagnostics::Result<void>> shutdown() override { co_return diagnostics::Result<void>{}; }
  void close() override { closed_ = true; }
  [[nodiscard]] std::optional<pellok_http::Endpoint> local_endpoint() const override {
    return pellok_http::Endpoint(boost::asio::ip::make_address("127.0.0.1"), 40000);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
  std::size_t reads_ = 0;
  bool closed_ = false;
};

// Runs operations to their end on a manual clock that never moves. Made before anything that
// reads the clock.
class FrozenTime {
 public:
  // None when `op` was left waiting on a timer.
  template <class T>
  std::optional<runtime::ValueOf<T>> run(runtime::Awaitable<T> op) {
    try {
      return runtime::block_on(io_, std::move(op));
    } catch (const std::logic_error&) {
      // The abandoned operation was aborted: let it unwind while what it uses still exists.
      runtime::run_until_idle(io_);
      return std::nullopt;
    }
  }

 private:
  runtime::ManualClock clock_;
  runtime::ScopedClock scoped_{clock_};
  boost::asio::io_context io_;
};

}  // namespace pellok_relay::fuzz
