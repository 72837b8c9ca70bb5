/*
 * Turns outside values into event types: a server's cursor image into a shape, a number into a
 * touch phase, text into key events. Unusable input yields the arrow, nothing or U+FFFD rather
 * than an error.
 */
#include "rdp_core/rdp_events.hpp"

#include "encoding/utf8.hpp"

namespace rdp_core {

RDPCursor::Shape cursorShape(Bytes pixels, std::int64_t width, std::int64_t height, std::int64_t hotspotX,
                             std::int64_t hotspotY) {
  const bool sides = width >= 1 && height >= 1 && width <= kMaximumCursorSide && height <= kMaximumCursorSide;
  // The sides are tested first, so 4wh is at most 4 * 384 * 384 = 589824 and cannot overflow.
  if (!sides || pixels.size() < static_cast<std::uint64_t>(4 * width * height)) return RDPCursor::Arrow{};
  if (hotspotX < 0 || hotspotY < 0 || hotspotX >= width || hotspotY >= height) return RDPCursor::Arrow{};
  return RDPCursor::RGBA{std::move(pixels), width, height, hotspotX, hotspotY};
}

std::optional<RDPTouchEvent::Phase> touchPhase(std::int32_t raw) noexcept {
  if (raw < 0 || raw > 3) return std::nullopt;
  return static_cast<RDPTouchEvent::Phase>(raw);
}

namespace RDPInputTextMapper {
std::vector<RDPKeyEvent> keyEvents(std::string_view text) {
  std::vector<RDPKeyEvent> out;
  out.reserve(text.size() * 2);
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t scalar = 0xFFFD;
    if (auto c = encoding::decode_utf8_next(text, i)) {
      scalar = c->cp;
      i += c->len;
    } else {
      // Skipping a single byte keeps the loop moving and lets decoding resume at the very next
      // one.
      ++i;
    }
    out.push_back({true, scalar});
    out.push_back({false, scalar});
  }
  return out;
}
}  // namespace RDPInputTextMapper

}  // namespace rdp_core
