#include "rdp_core/rdp_physical_key.hpp"

namespace rdp_core {

using K = RDPPhysicalKey;

const std::array<RDPPhysicalKey, 78> kAllPhysicalKeys{
    K::arrowDown, K::arrowLeft, K::arrowRight, K::arrowUp, K::backspace, K::command, K::control,
    K::deleteForward, K::enter, K::end, K::escape, K::f1, K::f2, K::f3, K::f4, K::f5, K::f6, K::f7, K::f8,
    K::f9, K::f10, K::f11, K::f12, K::home, K::insert, K::option, K::pageDown, K::pageUp, K::shift, K::tab,
    K::a, K::s, K::d, K::f, K::h, K::g, K::z, K::x, K::c, K::v, K::b, K::q, K::w, K::e, K::r, K::y, K::t,
    K::digit1, K::digit2, K::digit3, K::digit4, K::digit6, K::digit5, K::equal, K::digit9, K::digit7, K::minus,
    K::digit8, K::digit0, K::rightBracket, K::o, K::u, K::leftBracket, K::i, K::p, K::l, K::j, K::quote, K::k,
    K::semicolon, K::backslash, K::comma, K::slash, K::n, K::m, K::period, K::space, K::grave};

std::optional<RDPPhysicalKey> physicalKey(std::uint32_t raw) noexcept {
  for (auto key : kAllPhysicalKeys)
    if (rawValue(key) == raw) return key;
  return std::nullopt;
}

}  // namespace rdp_core
