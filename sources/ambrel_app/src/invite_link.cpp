/*
 * Turns a pasted invitation link into an invitation, or into nothing if its form is wrong in any
 * part.
 */
#include "ambrel_app/invite_link.hpp"

#include <cctype>
#include <string>

#include "ambrel_address/zbase32.hpp"

namespace ambrel_app {

std::optional<ambrel_address::AmbrelInvitation> invitation_from_link(std::string_view link) {
  while (!link.empty() && std::isspace(static_cast<unsigned char>(link.front()))) link.remove_prefix(1);
  while (!link.empty() && std::isspace(static_cast<unsigned char>(link.back()))) link.remove_suffix(1);
  const std::string_view page = ambrel_address::kSharingWebPage;
  // The first test guarantees a character after the page address, so reading link[page.size()]
  // stays in range.
  if (link.size() <= page.size() || link.substr(0, page.size()) != page || link[page.size()] != '#') {
    return std::nullopt;
  }
  const std::string_view grouped = link.substr(page.size() + 1);
  // Four groups of four: 19 characters with "-" at 4, 9 and 14.
  if (grouped.size() != 19) return std::nullopt;
  std::string code;
  for (std::size_t i = 0; i < grouped.size(); ++i) {
    const char c = grouped[i];
    if (i % 5 == 4) {
      if (c != '-') return std::nullopt;
      continue;
    }
    // Upper case is accepted too; the code is decoded in lower case.
    code.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  auto bytes = ambrel_address::decodeZBase32(code);
  // Sixteen z-base-32 characters carry 5 bits each: 16 × 5 = 80 bits, which is 10 bytes.
  if (!bytes || bytes->size() != 10) return std::nullopt;
  return ambrel_address::AmbrelInvitation::fromRandomBytes(*bytes);
}

}  // namespace ambrel_app
