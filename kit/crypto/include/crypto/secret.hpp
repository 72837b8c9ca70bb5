#pragma once
// The one type for secret key material: fixed-size bytes that are wiped when dropped, moved from or
// overwritten, compared in constant time and never printed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <ostream>
#include <span>
#include <utility>

#include "crypto/bytes.hpp"

namespace crypto {

// Fixed-size secret material (a private key, a seed, a derived key). The bytes
// are wiped when the value is destroyed, moved from or overwritten. Printing
// shows a redacted placeholder, never the contents. Equality is constant time.
template <std::size_t N>
class SecretBytes {
 public:
  static constexpr std::size_t kSize = N;

  SecretBytes() noexcept = default;
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) noexcept {
    for (std::size_t i = 0; i < N; ++i) data_[i] = bytes[i];
  }
  SecretBytes(const SecretBytes&) noexcept = default;
  SecretBytes(SecretBytes&& other) noexcept : data_(other.data_) { other.wipe(); }
  SecretBytes& operator=(const SecretBytes& other) noexcept {
    data_ = other.data_;
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      data_ = other.data_;
      other.wipe();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  [[nodiscard]] static constexpr std::size_t size() noexcept { return N; }
  [[nodiscard]] std::uint8_t* data() noexcept { return data_.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_.data(); }
  [[nodiscard]] std::span<std::uint8_t, N> span() noexcept { return data_; }
  [[nodiscard]] std::span<const std::uint8_t, N> span() const noexcept { return data_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }

  void wipe() noexcept { memzero(data_.data(), N); }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    return constant_time_equal(a.data_, b.data_);
  }
  friend std::ostream& operator<<(std::ostream& os, const SecretBytes&) { return os << "<redacted>"; }

 private:
  std::array<std::uint8_t, N> data_{};
};

// Variable-size secret material. Wiped on destruction, on move (the source) and
// before any reallocation. Printing is redacted.
class SecretBuffer {
 public:
  SecretBuffer() noexcept = default;
  explicit SecretBuffer(std::size_t size);
  explicit SecretBuffer(ByteSpan bytes);
  SecretBuffer(const SecretBuffer& other);
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(const SecretBuffer& other);
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  ~SecretBuffer();

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::uint8_t* data() noexcept { return data_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }

  // Wipes and releases the contents.
  void clear() noexcept;

  friend bool operator==(const SecretBuffer& a, const SecretBuffer& b) noexcept {
    return constant_time_equal(a.span(), b.span());
  }
  friend std::ostream& operator<<(std::ostream& os, const SecretBuffer&) { return os << "<redacted>"; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace crypto
