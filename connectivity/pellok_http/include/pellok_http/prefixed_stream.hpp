#pragma once
// A stream whose first bytes were already read off the stream underneath (a proxy's answer
// arrived together with the first bytes of the tunnel): reads return those bytes first, then
// read from the stream underneath; writes and the rest go straight to it.

#include <memory>
#include <vector>

#include "pellok_http/byte_stream.hpp"

namespace pellok_http {

class PrefixedStream final : public ByteStream {
 public:
  PrefixedStream(std::vector<std::uint8_t> prefix, std::unique_ptr<ByteStream> inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

  Awaitable<diagnostics::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  Awaitable<diagnostics::Result<void>> write_all(ConstBuffers buffers) override { return inner_->write_all(buffers); }
  diagnostics::Result<std::size_t> try_write(std::span<const std::uint8_t> bytes) override {
    return inner_->try_write(bytes);
  }
  [[nodiscard]] bool write_pending() const override { return inner_->write_pending(); }
  [[nodiscard]] std::optional<std::uint64_t> delivered() const override { return inner_->delivered(); }
  std::size_t give_back_buffers() override { return inner_->give_back_buffers(); }
  Awaitable<diagnostics::Result<void>> shutdown() override { return inner_->shutdown(); }
  void close() override { inner_->close(); }
  [[nodiscard]] std::optional<Endpoint> local_endpoint() const override { return inner_->local_endpoint(); }

  // The bytes not read yet from the prefix.
  [[nodiscard]] std::size_t buffered() const noexcept { return prefix_.size() - taken_; }

 private:
  std::vector<std::uint8_t> prefix_;
  std::size_t taken_ = 0;
  std::unique_ptr<ByteStream> inner_;
};

}  // namespace pellok_http
