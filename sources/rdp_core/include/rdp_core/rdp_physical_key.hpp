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
  ArrowDown = 0x150,
  ArrowLeft = 0x14B,
  ArrowRight = 0x14D,
  ArrowUp = 0x148,
  Backspace = 0x0E,
  Command = 0x15B,
  Control = 0x1D,
  DeleteForward = 0x153,
  Enter = 0x1C,
  End = 0x14F,
  Escape = 0x01,
  F1 = 0x3B,
  F2 = 0x3C,
  F3 = 0x3D,
  F4 = 0x3E,
  F5 = 0x3F,
  F6 = 0x40,
  F7 = 0x41,
  F8 = 0x42,
  F9 = 0x43,
  F10 = 0x44,
  F11 = 0x57,
  F12 = 0x58,
  Home = 0x147,
  Insert = 0x152,
  Option = 0x38,
  PageDown = 0x151,
  PageUp = 0x149,
  Shift = 0x2A,
  Tab = 0x0F,
  A = 0x1E,
  S = 0x1F,
  D = 0x20,
  F = 0x21,
  H = 0x23,
  G = 0x22,
  Z = 0x2C,
  X = 0x2D,
  C = 0x2E,
  V = 0x2F,
  B = 0x30,
  Q = 0x10,
  W = 0x11,
  E = 0x12,
  R = 0x13,
  Y = 0x15,
  T = 0x14,
  Digit1 = 0x02,
  Digit2 = 0x03,
  Digit3 = 0x04,
  Digit4 = 0x05,
  Digit6 = 0x07,
  Digit5 = 0x06,
  Equal = 0x0D,
  Digit9 = 0x0A,
  Digit7 = 0x08,
  Minus = 0x0C,
  Digit8 = 0x09,
  Digit0 = 0x0B,
  RightBracket = 0x1B,
  O = 0x18,
  U = 0x16,
  LeftBracket = 0x1A,
  I = 0x17,
  P = 0x19,
  L = 0x26,
  J = 0x24,
  Quote = 0x28,
  K = 0x25,
  Semicolon = 0x27,
  Backslash = 0x2B,
  Comma = 0x33,
  Slash = 0x35,
  N = 0x31,
  M = 0x32,
  Period = 0x34,
  Space = 0x39,
  Grave = 0x29,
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
