#pragma once
// A key named by its place on a PC keyboard, independent of layout. The raw
// value is the key's IBM PC/AT scan code set 1 make code, as a remote-desktop
// server takes it in a scan-code keyboard event: one byte (0x01-0x58) as it is,
// an E0-prefixed code as 0x100 plus its second byte (0x147-0x15B).
//
// The set holds the left-hand modifiers (control, shift, option as left Alt,
// command as the left Windows key), main-block Enter, the editing keys and
// arrows of the extended block, F1-F12, letters, digit row and eleven
// punctuation keys; nothing else (no right-hand modifiers, Caps Lock, keypad).
//
// Threads: constants and pure functions; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace rdp_core {

enum class RDPPhysicalKey : std::uint32_t {
  arrowDown = 0x150,
  arrowLeft = 0x14B,
  arrowRight = 0x14D,
  arrowUp = 0x148,
  backspace = 0x0E,
  command = 0x15B,
  control = 0x1D,
  deleteForward = 0x153,
  enter = 0x1C,
  end = 0x14F,
  escape = 0x01,
  f1 = 0x3B,
  f2 = 0x3C,
  f3 = 0x3D,
  f4 = 0x3E,
  f5 = 0x3F,
  f6 = 0x40,
  f7 = 0x41,
  f8 = 0x42,
  f9 = 0x43,
  f10 = 0x44,
  f11 = 0x57,
  f12 = 0x58,
  home = 0x147,
  insert = 0x152,
  option = 0x38,
  pageDown = 0x151,
  pageUp = 0x149,
  shift = 0x2A,
  tab = 0x0F,
  a = 0x1E,
  s = 0x1F,
  d = 0x20,
  f = 0x21,
  h = 0x23,
  g = 0x22,
  z = 0x2C,
  x = 0x2D,
  c = 0x2E,
  v = 0x2F,
  b = 0x30,
  q = 0x10,
  w = 0x11,
  e = 0x12,
  r = 0x13,
  y = 0x15,
  t = 0x14,
  digit1 = 0x02,
  digit2 = 0x03,
  digit3 = 0x04,
  digit4 = 0x05,
  digit6 = 0x07,
  digit5 = 0x06,
  equal = 0x0D,
  digit9 = 0x0A,
  digit7 = 0x08,
  minus = 0x0C,
  digit8 = 0x09,
  digit0 = 0x0B,
  rightBracket = 0x1B,
  o = 0x18,
  u = 0x16,
  leftBracket = 0x1A,
  i = 0x17,
  p = 0x19,
  l = 0x26,
  j = 0x24,
  quote = 0x28,
  k = 0x25,
  semicolon = 0x27,
  backslash = 0x2B,
  comma = 0x33,
  slash = 0x35,
  n = 0x31,
  m = 0x32,
  period = 0x34,
  space = 0x39,
  grave = 0x29,
};

/// Every key, in declaration order (arrowDown first, grave last).
extern const std::array<RDPPhysicalKey, 78> kAllPhysicalKeys;

constexpr std::uint32_t rawValue(RDPPhysicalKey key) noexcept { return static_cast<std::uint32_t>(key); }
/// The key whose raw value is exactly `raw`; nothing for any other value.
std::optional<RDPPhysicalKey> physicalKey(std::uint32_t raw) noexcept;

/// Hashes a key as its raw value.
struct RDPPhysicalKeyHash {
  std::size_t operator()(RDPPhysicalKey key) const noexcept { return rawValue(key); }
};

}  // namespace rdp_core
