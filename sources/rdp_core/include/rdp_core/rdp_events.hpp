#pragma once
// The cursor, the events a server causes and the input a client sends.
//
// Cursor images are RGBA rows top-down like frames. A cursor shape from a
// server goes through cursorShape(), which keeps it only when each side is 1 to
// 384 pixels, the bytes hold 4wh and the hot spot lies inside; anything else
// becomes the standard arrow.
//
// Coordinates are desktop pixels, origin top left, y downward.
//
// Threads: values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rdp_core/rdp_frame.hpp"
#include "rdp_core/rdp_physical_key.hpp"
#include "remote_clipboard/remote_clipboard_content.hpp"

namespace rdp_core {

struct RDPCursor {
  /// A cursor image with its hot spot.
  struct RGBA {
    Bytes pixels;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t hotspotX = 0;
    std::int64_t hotspotY = 0;
    friend bool operator==(const RGBA&, const RGBA&) = default;
  };
  struct Hidden {
    friend bool operator==(Hidden, Hidden) { return true; }
  };
  struct Arrow {
    friend bool operator==(Arrow, Arrow) { return true; }
  };
  /// rgba, hidden or arrow, in that order.
  using Shape = std::variant<RGBA, Hidden, Arrow>;

  std::int64_t x = 0;
  std::int64_t y = 0;
  Shape shape = Arrow{};
  friend bool operator==(const RDPCursor&, const RDPCursor&) = default;
};

inline constexpr std::int64_t kMaximumCursorSide = 384;

/// The shape of a cursor image from a server: rgba when usable, else arrow.
RDPCursor::Shape cursorShape(Bytes pixels, std::int64_t width, std::int64_t height, std::int64_t hotspotX,
                             std::int64_t hotspotY);

/// The session ended, with the reason when one was given.
struct RDPDisconnected {
  std::optional<std::string> reason;
  friend bool operator==(const RDPDisconnected&, const RDPDisconnected&) = default;
};

/// cursor, clipboard, resized, disconnected, in that order.
using RDPServerEvent =
    std::variant<RDPCursor, remote_clipboard::RemoteClipboardContent, RDPDesktopSize, RDPDisconnected>;

struct RDPKeyEvent {
  bool isDown = false;
  std::uint32_t unicodeScalar = 0;
  friend bool operator==(const RDPKeyEvent&, const RDPKeyEvent&) = default;
};

struct RDPPhysicalKeyEvent {
  bool isDown = false;
  RDPPhysicalKey key = RDPPhysicalKey::Escape;
  friend bool operator==(const RDPPhysicalKeyEvent&, const RDPPhysicalKeyEvent&) = default;
};

struct RDPPointerEvent {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::uint32_t buttons = 0;  ///< RDPPointerButtons bits
  friend bool operator==(const RDPPointerEvent&, const RDPPointerEvent&) = default;
};

struct RDPScrollEvent {
  std::int64_t deltaX = 0;  ///< wheel ticks, positive right
  std::int64_t deltaY = 0;  ///< wheel ticks, positive down
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const RDPScrollEvent&, const RDPScrollEvent&) = default;
};

struct RDPTouchEvent {
  /// The raw value is the case's position.
  enum class Phase : std::int32_t { Began = 0, Moved = 1, Ended = 2, Cancelled = 3 };

  std::int32_t id = 0;
  Phase phase = Phase::Began;
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const RDPTouchEvent&, const RDPTouchEvent&) = default;
};

/// The touch phase of raw value 0-3; nothing for any other value.
std::optional<RDPTouchEvent::Phase> touchPhase(std::int32_t raw) noexcept;

/// key, physicalKey, pointer, scroll, touch, in that order.
using RDPInputEvent = std::variant<RDPKeyEvent, RDPPhysicalKeyEvent, RDPPointerEvent, RDPScrollEvent, RDPTouchEvent>;

/// The bits of RDPPointerEvent::buttons.
namespace RDPPointerButtons {
inline constexpr std::uint32_t primary = 1u << 0;
inline constexpr std::uint32_t secondary = 1u << 1;
inline constexpr std::uint32_t middle = 1u << 2;
}  // namespace RDPPointerButtons

/// Text as key input: each Unicode scalar pressed and released in turn.
namespace RDPInputTextMapper {
/// Down and up for each scalar of `text`; a byte of invalid UTF-8 becomes U+FFFD.
std::vector<RDPKeyEvent> keyEvents(std::string_view text);
}  // namespace RDPInputTextMapper

}  // namespace rdp_core
