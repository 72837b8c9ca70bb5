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

#include "quic/ecn.hpp"

namespace pellok_relay {

// A byte buffer for views to share. Its owner writes the bytes it makes views of; those must not
// change while any view of them lives.
struct SharedBuffer {
  std::shared_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;

  // `size` bytes that are not zero-filled: a buffer written a little at a time keeps only the
  // pages written so far resident.
  static SharedBuffer unfilled(std::size_t size);
  [[nodiscard]] std::uint8_t* data() const noexcept { return bytes.get(); }
  explicit operator bool() const noexcept { return bytes != nullptr; }
};

// A view of a shared byte buffer. Copies share the buffer; slicing never copies.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t> bytes);
  // The bytes [offset, offset + length) of `buffer`; clamped to the buffer.
  SharedBytes(const SharedBuffer& buffer, std::size_t offset, std::size_t length);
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
  std::shared_ptr<const std::uint8_t[]> buf_;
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
