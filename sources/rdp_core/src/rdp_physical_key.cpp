/*
 * Holds the key table and the lookup from a raw value back to a key, which searches that table, so
 * an enumerator left out of it would never be found.
 */
#include "rdp_core/rdp_physical_key.hpp"

namespace rdp_core {

using K = RDPPhysicalKey;

const std::array<RDPPhysicalKey, 78> kAllPhysicalKeys{
    K::ArrowDown, K::ArrowLeft, K::ArrowRight, K::ArrowUp, K::Backspace, K::Command, K::Control,
    K::DeleteForward, K::Enter, K::End, K::Escape, K::F1, K::F2, K::F3, K::F4, K::F5, K::F6, K::F7, K::F8,
    K::F9, K::F10, K::F11, K::F12, K::Home, K::Insert, K::Option, K::PageDown, K::PageUp, K::Shift, K::Tab,
    K::A, K::S, K::D, K::F, K::H, K::G, K::Z, K::X, K::C, K::V, K::B, K::Q, K::W, K::E, K::R, K::Y, K::T,
    K::Digit1, K::Digit2, K::Digit3, K::Digit4, K::Digit6, K::Digit5, K::Equal, K::Digit9, K::Digit7, K::Minus,
    K::Digit8, K::Digit0, K::RightBracket, K::O, K::U, K::LeftBracket, K::I, K::P, K::L, K::J, K::Quote, K::K,
    K::Semicolon, K::Backslash, K::Comma, K::Slash, K::N, K::M, K::Period, K::Space, K::Grave};

std::optional<RDPPhysicalKey> physicalKey(std::uint32_t raw) noexcept {
  // A plain cast would let through values that name no key, such as 0x36; comparing with at most
  // 78 entries does not.
  for (auto key : kAllPhysicalKeys)
    if (rawValue(key) == raw) return key;
  return std::nullopt;
}

}  // namespace rdp_core
