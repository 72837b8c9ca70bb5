#pragma once
// BLAKE3 (our own portable implementation, checked against the official vectors): hashing, keyed
// hashing and key derivation with output of any length. A hasher is a value: copy it to fork a
// running hash; one hasher belongs to one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/bytes.hpp"

namespace crypto {

inline constexpr std::size_t kBlake3KeySize = 32;
inline constexpr std::size_t kBlake3OutSize = 32;
using Blake3Hash = std::array<std::uint8_t, kBlake3OutSize>;
using Blake3Key = std::array<std::uint8_t, kBlake3KeySize>;

// Incremental BLAKE3 hasher: plain hash, keyed hash and key derivation, with
// output of any length (extendable output). Portable, no SIMD.
class Blake3 {
 public:
  // Plain hash.
  Blake3() noexcept;
  // Keyed hash (a MAC) with a 32-byte key.
  static Blake3 keyed(std::span<const std::uint8_t, kBlake3KeySize> key) noexcept;
  // Key derivation: the context string is hashed first; feed the key material
  // with update() afterwards.
  static Blake3 derive_key(std::string_view context) noexcept;

  Blake3(const Blake3&) noexcept = default;
  Blake3& operator=(const Blake3&) noexcept = default;
  ~Blake3();

  Blake3& update(std::span<const std::uint8_t> data) noexcept;
  Blake3& update(std::string_view data) noexcept;

  // Finalising does not change the hasher: more input may follow and it may be
  // finalised again.
  [[nodiscard]] Blake3Hash finalize() const noexcept;
  // Fills `out` with the first out.size() bytes of the output stream.
  void finalize(std::span<std::uint8_t> out) const noexcept;
  // Fills `out` with output stream bytes starting at byte `offset`.
  void finalize_seek(std::uint64_t offset, std::span<std::uint8_t> out) const noexcept;
  [[nodiscard]] Bytes finalize_xof(std::size_t length) const;

  // Back to the empty input, keeping the mode and key.
  void reset() noexcept;

 private:
  Blake3(const std::uint32_t key[8], std::uint32_t flags) noexcept;
  void push_cv(const std::uint32_t cv[8], std::uint64_t total_chunks) noexcept;

  std::uint32_t key_[8];
  std::uint32_t flags_;
  // Current chunk.
  std::uint32_t chunk_cv_[8];
  std::uint64_t chunk_counter_;
  std::uint8_t block_[64];
  std::uint8_t block_len_;
  std::uint8_t blocks_compressed_;
  // Chaining values of completed subtrees, one per level.
  std::uint8_t cv_stack_len_;
  std::uint32_t cv_stack_[54][8];
};

[[nodiscard]] Blake3Hash blake3(std::span<const std::uint8_t> data) noexcept;
[[nodiscard]] Blake3Hash blake3(std::string_view data) noexcept;
[[nodiscard]] Blake3Hash blake3_keyed(std::span<const std::uint8_t, kBlake3KeySize> key,
                                      std::span<const std::uint8_t> data) noexcept;
// Derives `out_len` bytes of key from `key_material` under `context` (a
// hard-coded, globally unique, application-specific string).
[[nodiscard]] Bytes blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material,
                                      std::size_t out_len = kBlake3OutSize);
// The same, writing straight into `out` (e.g. a SecretBytes).
void blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material,
                       std::span<std::uint8_t> out) noexcept;

}  // namespace crypto
