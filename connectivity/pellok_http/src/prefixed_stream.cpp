/*
 * Serves the bytes of prefix_ before those of inner_, so data read too early comes back in order;
 * one read never mixes the two and may return less than asked.
 */
#include "pellok_http/prefixed_stream.hpp"

#include <algorithm>
#include <cstring>

namespace pellok_http {

Awaitable<diagnostics::Result<std::size_t>> PrefixedStream::read_some(std::span<std::uint8_t> buffer) {
  if (taken_ < prefix_.size() && !buffer.empty()) {
    const std::size_t n = std::min(buffer.size(), prefix_.size() - taken_);
    std::memcpy(buffer.data(), prefix_.data() + taken_, n);
    taken_ += n;
    if (taken_ == prefix_.size()) {
      prefix_ = {};
      taken_ = 0;
    }
    co_return n;
  }
  co_return co_await inner_->read_some(buffer);
}

}  // namespace pellok_http
