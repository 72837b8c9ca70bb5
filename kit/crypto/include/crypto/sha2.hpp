#pragma once
// SHA-256 and SHA-512 (libsodium), in one call or incrementally. A hasher belongs to one thread at
// a time; the one-call functions are thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

[[nodiscard]] Sha256Digest sha256(std::span<const std::uint8_t> data) noexcept;
[[nodiscard]] Sha256Digest sha256(std::string_view data) noexcept;
[[nodiscard]] Sha512Digest sha512(std::span<const std::uint8_t> data) noexcept;
[[nodiscard]] Sha512Digest sha512(std::string_view data) noexcept;

// Incremental SHA-256. finalize() returns the digest and starts over.
class Sha256 {
 public:
  Sha256() noexcept;
  ~Sha256();
  Sha256(const Sha256&) noexcept = default;
  Sha256& operator=(const Sha256&) noexcept = default;
  Sha256& update(std::span<const std::uint8_t> data) noexcept;
  Sha256& update(std::string_view data) noexcept;
  [[nodiscard]] Sha256Digest finalize() noexcept;
  void reset() noexcept;

 private:
  alignas(16) unsigned char state_[128];
};

// Incremental SHA-512. finalize() returns the digest and starts over.
class Sha512 {
 public:
  Sha512() noexcept;
  ~Sha512();
  Sha512(const Sha512&) noexcept = default;
  Sha512& operator=(const Sha512&) noexcept = default;
  Sha512& update(std::span<const std::uint8_t> data) noexcept;
  Sha512& update(std::string_view data) noexcept;
  [[nodiscard]] Sha512Digest finalize() noexcept;
  void reset() noexcept;

 private:
  alignas(16) unsigned char state_[256];
};

}  // namespace crypto
