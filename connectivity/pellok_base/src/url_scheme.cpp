/*
 * Finds a scheme's entry by exact, case-sensitive match in a static table, so the returned pointer
 * stays valid; an unlisted scheme gives nullptr.
 */
#include "pellok_base/url_scheme.hpp"

namespace pellok_base {
namespace {

constexpr SpecialScheme kSpecialSchemes[] = {
    {"http", 80, true}, {"https", 443, true}, {"ws", 80, true},
    {"wss", 443, true}, {"ftp", 21, false},   {"file", std::nullopt, false},
};

}  // namespace

const SpecialScheme* special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

}  // namespace pellok_base
