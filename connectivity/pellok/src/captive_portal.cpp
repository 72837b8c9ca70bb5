#include "pellok/captive_portal.hpp"

#include <algorithm>

namespace pellok {

std::string portal_challenge(std::string_view host) {
  std::string out = "ts_";
  out += host;
  return out;
}

std::string portal_url(std::string_view host) {
  std::string out = "http://";
  out += host;
  out += "/generate_204";
  return out;
}

bool is_genuine_portal_reply(unsigned status, std::optional<std::string_view> response_header,
                             std::string_view challenge) {
  if (!response_header) return false;
  std::string_view value = *response_header;
  const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
  if (!visible) value = {};
  std::string expected = "response ";
  expected += challenge;
  return status == 204 && value == expected;
}

}  // namespace pellok
