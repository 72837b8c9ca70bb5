#pragma once
// The framebuffer as a remote-desktop engine delivers it.
//
// Pixels are RGBA, four bytes a pixel (red, green, blue, alpha), rows top-down
// without padding: a frame of w by h needs at least 4wh bytes. Each side must
// be 1 to 16384 pixels (invalidFrameDimensions otherwise); fewer bytes than the
// size needs is invalidFrameLength. makeFrameUpdate and makeSnapshot check both
// before anything holds the bytes.
//
// The bytes of a frame exist once: RDPFramePixels holds them immutable behind a
// shared pointer, so copying an update or a snapshot copies a pointer, and two
// pixel buffers are equal only when they are the same buffer.
//
// Threads: values; a pixel buffer may be shared between threads (immutable).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "diagnostics/result.hpp"

namespace rdp_core {

using Bytes = std::vector<std::uint8_t>;

struct RDPDesktopSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const RDPDesktopSize&, const RDPDesktopSize&) = default;
};

struct RDPFrameRect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const RDPFrameRect&, const RDPFrameRect&) = default;
};

struct RDPDisplayLayout {
  RDPDesktopSize size;
  std::int64_t scaleFactor = 1;
  friend bool operator==(const RDPDisplayLayout&, const RDPDisplayLayout&) = default;
};

struct RDPRGBAPixel {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 0;
  friend bool operator==(const RDPRGBAPixel&, const RDPRGBAPixel&) = default;
};

/// A shared, immutable pixel buffer; equal only to itself (and its copies).
class RDPFramePixels {
 public:
  explicit RDPFramePixels(Bytes bytes) : bytes_(std::make_shared<const Bytes>(std::move(bytes))) {}
  const Bytes& bytes() const noexcept { return *bytes_; }
  friend bool operator==(const RDPFramePixels& a, const RDPFramePixels& b) noexcept { return a.bytes_ == b.bytes_; }

 private:
  std::shared_ptr<const Bytes> bytes_;
};

struct RDPFrameDamage {
  std::uint32_t baseSequence = 0;
  std::uint32_t sequence = 0;
  RDPFrameRect rect;
  friend bool operator==(const RDPFrameDamage&, const RDPFrameDamage&) = default;
};

struct RDPFrameUpdate {
  std::optional<RDPFrameDamage> damage;
  RDPFramePixels pixels;
  RDPDesktopSize size;
  friend bool operator==(const RDPFrameUpdate&, const RDPFrameUpdate&) = default;
};

struct RDPFramebufferSnapshot {
  RDPDesktopSize size;
  RDPFramePixels pixels;
  std::int64_t contentVersion = 0;
  std::optional<RDPFrameDamage> damage;
  friend bool operator==(const RDPFramebufferSnapshot&, const RDPFramebufferSnapshot&) = default;
};

/// Why a frame's bytes do not fit its size.
struct RDPFrameError {
  enum class Case {
    InvalidFrameLength,      ///< fewer bytes than the size needs
    InvalidFrameDimensions,  ///< a side outside 1-16384
  };
  Case kind = Case::InvalidFrameDimensions;
  std::int64_t expectedAtLeast = 0;  ///< invalidFrameLength: the least byte count
  std::int64_t actual = 0;           ///< invalidFrameLength: the byte count received

  static RDPFrameError invalidFrameLength(std::int64_t expectedAtLeast, std::int64_t actual) {
    return {Case::InvalidFrameLength, expectedAtLeast, actual};
  }
  static RDPFrameError invalidFrameDimensions() { return {}; }
  friend bool operator==(const RDPFrameError&, const RDPFrameError&) = default;
};

inline constexpr std::int64_t kMaximumFrameSide = 16384;

/// The least byte count of a frame of `size`, or invalidFrameDimensions.
diagnostics::Result<std::int64_t, RDPFrameError> frameByteCount(RDPDesktopSize size);
/// Checks `byteCount` bytes against `size`.
diagnostics::Result<void, RDPFrameError> checkFrame(RDPDesktopSize size, std::size_t byteCount);

diagnostics::Result<RDPFrameUpdate, RDPFrameError> makeFrameUpdate(RDPDesktopSize size, Bytes bytes,
                                                                   std::optional<RDPFrameDamage> damage = {});
diagnostics::Result<RDPFramebufferSnapshot, RDPFrameError> makeSnapshot(RDPDesktopSize size, RDPFramePixels pixels,
                                                                        std::int64_t contentVersion,
                                                                        std::optional<RDPFrameDamage> damage = {});

}  // namespace rdp_core
