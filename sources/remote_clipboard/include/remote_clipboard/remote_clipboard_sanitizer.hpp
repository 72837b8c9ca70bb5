#pragma once
// The check that clipboard content from a server passes before it is shown or
// handed to the local clipboard. Content is outside input: every size is
// checked against the bytes that hold it, and nothing is read past them.
//
// A DIB is a BITMAPINFOHEADER (40 bytes), BITMAPV4HEADER (108) or
// BITMAPV5HEADER (124) followed by its colour masks, colour table and pixels:
//   invalidDIB               the header is short, of another size, has planes
//                            other than 1, a compression other than BI_RGB or
//                            BI_BITFIELDS, or bit fields at another depth
//   imageDimensionsExceeded  more than 8192 pixels a side or 32 megapixels
//   invalidImage             a zero width or height, a depth other than 1, 4,
//                            8, 16, 24 or 32 bits, a colour table or pixel rows
//                            that the bytes do not hold
// RTF must start with "{\rtf" and be at most 16 MiB, else invalidRTF. Text and
// HTML pass unchanged.
//
// Threads: pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <span>

#include "diagnostics/result.hpp"
#include "remote_clipboard/remote_clipboard_content.hpp"

namespace remote_clipboard {

enum class RemoteClipboardSanitizationError {
  InvalidDIB,               ///< the dib bytes are not a device-independent bitmap
  InvalidImage,             ///< the bitmap's pixels cannot be read from its bytes
  InvalidRTF,               ///< the rtf bytes are not Rich Text Format
  ImageDimensionsExceeded,  ///< the image is larger than allowed
};

namespace RemoteClipboardSanitizer {

inline constexpr std::int64_t kMaximumImageSide = 8192;
inline constexpr std::int64_t kMaximumImagePixels = 32LL * 1024 * 1024;
inline constexpr std::size_t kMaximumRTFBytes = 16u * 1024 * 1024;

/// The dimensions of a checked bitmap (height negative for a top-down one).
struct DIBInfo {
  std::int64_t width = 0;
  std::int64_t height = 0;
  int bitCount = 0;
};

diagnostics::Result<DIBInfo, RemoteClipboardSanitizationError> checkDIB(std::span<const std::uint8_t> dib);
diagnostics::Result<void, RemoteClipboardSanitizationError> checkRTF(std::span<const std::uint8_t> rtf);
/// The content when every part passes; the first failure otherwise (dib, then rtf).
diagnostics::Result<RemoteClipboardContent, RemoteClipboardSanitizationError> sanitize(
    const RemoteClipboardContent& content);

}  // namespace RemoteClipboardSanitizer

}  // namespace remote_clipboard
