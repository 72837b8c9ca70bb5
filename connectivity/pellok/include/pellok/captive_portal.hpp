// The captive-portal check: whether something on the way to the relays answers plain HTTP in
// their place. One relay is asked for "http://<host>/generate_204" with a challenge derived
// from its host; a genuine relay answers 204 with the challenge's response in a header. Any
// other answer means a portal; no answer means nothing is known.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellok {

inline constexpr std::string_view kChallengeHeader = "X-Pellok-Challenge";
inline constexpr std::string_view kResponseHeader = "x-pellok-response";

// "ts_" + host, the host exactly as the relay URL writes it (brackets of IPv6 kept).
[[nodiscard]] std::string portal_challenge(std::string_view host);
// "http://" + host + "/generate_204": plain HTTP on port 80 whatever the relay URL says.
[[nodiscard]] std::string portal_url(std::string_view host);

// Whether a reply is the relay's own: status 204 and the first response header's value exactly
// "response " + challenge. A value with a byte other than tab or 32..126 counts as empty; no
// header never matches.
[[nodiscard]] bool is_genuine_portal_reply(unsigned status, std::optional<std::string_view> response_header,
                                           std::string_view challenge);

}  // namespace pellok
