/*
 * Decides whether clipboard content may pass by measuring it, without decoding pixels or parsing
 * RTF. sanitize() sends the parts that are present to checkDIB and checkRTF and returns a copy of
 * the content if both agree. checkDIB reads the header in file order through LittleEndian, then
 * works out how many bytes the masks, colour table and rows need. The order of its tests decides
 * which error a bitmap with several faults gets.
 */
#include "remote_clipboard/remote_clipboard_sanitizer.hpp"

#include <algorithm>
#include <string_view>

#include "encoding/binary.hpp"

namespace remote_clipboard::RemoteClipboardSanitizer {

namespace {

using Error = RemoteClipboardSanitizationError;

constexpr std::uint32_t kBiRGB = 0;
constexpr std::uint32_t kBiBitfields = 3;

// The bitmap header is little-endian; the kit's reader reads big-endian, so
// each field is read through it and turned around.
struct LittleEndian {
  encoding::Reader reader;
  // Bytes 18 00 arrive as 0x1800 and leave as 0x0018, 24. A failed read gives 0, so callers must
  // check the length first.
  std::uint16_t u16() {
    auto v = reader.read_u16();
    return v ? static_cast<std::uint16_t>((*v >> 8) | (*v << 8)) : 0;
  }
  std::uint32_t u32() {
    auto v = reader.read_u32();
    if (!v) return 0;
    std::uint32_t x = *v;
    return (x >> 24) | ((x >> 8) & 0xff00u) | ((x << 8) & 0xff0000u) | (x << 24);
  }
  // Reads the same four bytes as two's complement: 0xFFFFFFFE becomes -2.
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
};

}  // namespace

diagnostics::Result<DIBInfo, Error> checkDIB(std::span<const std::uint8_t> dib) {
  // The fields read below take 36 bytes, so this one test covers them all and no read falls back
  // to 0.
  if (dib.size() < 40) return Error::InvalidDIB;
  LittleEndian in{encoding::Reader(dib)};
  const std::uint32_t headerSize = in.u32();
  if (headerSize != 40 && headerSize != 108 && headerSize != 124) return Error::InvalidDIB;
  if (dib.size() < headerSize) return Error::InvalidDIB;
  // Held in 64 bits so that the most negative 32-bit height can be negated below: -2147483648
  // becomes 2147483648.
  const std::int64_t width = in.i32();
  const std::int64_t height = in.i32();
  const std::uint16_t planes = in.u16();
  const std::uint16_t bitCount = in.u16();
  const std::uint32_t compression = in.u32();
  (void)in.u32();  // image size: computed below instead of trusted
  (void)in.u32();  // horizontal resolution
  (void)in.u32();  // vertical resolution
  const std::uint32_t colorsUsed = in.u32();
  if (planes != 1) return Error::InvalidDIB;
  if (compression != kBiRGB && compression != kBiBitfields) return Error::InvalidDIB;
  if (compression == kBiBitfields && bitCount != 16 && bitCount != 32) return Error::InvalidDIB;

  if (width <= 0 || height == 0) return Error::InvalidImage;
  const std::int64_t rows = height < 0 ? -height : height;
  // The sides are tested before the product, which is therefore at most 8192 * 8192. That square
  // still fails, as 67108864 is above the limit of 33554432.
  if (width > kMaximumImageSide || rows > kMaximumImageSide || width * rows > kMaximumImagePixels)
    return Error::ImageDimensionsExceeded;
  if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 16 && bitCount != 24 && bitCount != 32)
    return Error::InvalidImage;

  // Sizes below are at most a few hundred megabytes: no 64-bit overflow.
  std::uint64_t offset = headerSize;
  // The longer headers have room for the masks inside themselves, so nothing is added for them.
  if (compression == kBiBitfields && headerSize == 40) offset += 12;  // three masks after the short header
  std::uint64_t tableEntries = colorsUsed;
  if (bitCount <= 8) {
    const std::uint64_t most = std::uint64_t{1} << bitCount;
    if (colorsUsed > most) return Error::InvalidImage;
    // A count of 0 at these depths means a full table: 256 entries at 8 bits, 2 at 1 bit.
    if (colorsUsed == 0) tableEntries = most;
  }
  // Deeper bitmaps may carry a table too, and this caps it at 256 entries, 1024 bytes.
  if (tableEntries > 256) return Error::InvalidImage;
  offset += tableEntries * 4;
  // Rows are padded to 4 bytes: 2 pixels of 24 bits are 48 bits, (48 + 31) / 32 = 2 words, 8
  // bytes.
  const std::uint64_t stride = ((static_cast<std::uint64_t>(width) * bitCount + 31) / 32) * 4;
  const std::uint64_t pixelBytes = stride * static_cast<std::uint64_t>(rows);
  // Bytes left over after the last row are accepted.
  if (offset + pixelBytes > dib.size()) return Error::InvalidImage;
  return DIBInfo{width, height, bitCount};
}

diagnostics::Result<void, Error> checkRTF(std::span<const std::uint8_t> rtf) {
  static constexpr std::string_view kStart = "{\\rtf";
  // The lower bound has to come before std::equal, which takes its length from kStart and would
  // otherwise read past a shorter rtf.
  if (rtf.size() > kMaximumRTFBytes || rtf.size() < kStart.size()) return Error::InvalidRTF;
  if (!std::equal(kStart.begin(), kStart.end(), rtf.begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
    return Error::InvalidRTF;
  return {};
}

diagnostics::Result<RemoteClipboardContent, Error> sanitize(const RemoteClipboardContent& content) {
  if (content.dib) {
    if (auto r = checkDIB(*content.dib); !r) return r.error();
  }
  if (content.rtf) {
    if (auto r = checkRTF(*content.rtf); !r) return r.error();
  }
  return content;
}

}  // namespace remote_clipboard::RemoteClipboardSanitizer
