// One or more datagrams in one shared, immutable buffer, as they travel through the relay
// frames, the relay channels and the socket's receive path: a prefix or a slice is taken
// without copying.
//
// Threads: values are immutable once made and may be copied to and read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quic/socket.hpp"

namespace pellok_relay {

// A view of a shared byte buffer. Copies share the buffer; slicing never copies.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t> bytes);
  // The bytes [offset, offset + length) of `buffer`, which must not change while any view of
  // it lives; clamped to the buffer.
  SharedBytes(std::shared_ptr<const std::vector<std::uint8_t>> buffer, std::size_t offset, std::size_t length);
  // A copy of `bytes` in a new shared buffer.
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept;
  [[nodiscard]] const std::uint8_t* data() const noexcept { return span().data(); }
  [[nodiscard]] std::size_t size() const noexcept { return len_; }
  [[nodiscard]] bool empty() const noexcept { return len_ == 0; }
  // The bytes [offset, offset + length) of this view; clamped to the view.
  [[nodiscard]] SharedBytes slice(std::size_t offset, std::size_t length) const noexcept;
  // Drops the first `n` bytes of the view (all of them when n exceeds the size).
  void advance(std::size_t n) noexcept;
  // Whether both views look into one buffer (a slice shares its source's).
  [[nodiscard]] bool shares_buffer_with(const SharedBytes& other) const noexcept { return buf_ == other.buf_; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept;

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> buf_;
  std::size_t off_ = 0;
  std::size_t len_ = 0;
};

// `contents` is one datagram when `segment_size` is absent, else datagrams of `segment_size`
// bytes each (the last may be shorter). A present segment size is never 0.
struct Datagrams {
  std::optional<quic::Ecn> ecn;
  std::optional<std::uint16_t> segment_size;
  SharedBytes contents;

  // Datagrams { ecn: Some(Ect0), segment_size: None, contents: 1200 bytes }
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const Datagrams&, const Datagrams&) = default;
};

}  // namespace pellok_relay
