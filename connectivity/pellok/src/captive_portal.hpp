// The captive-portal check: whether something on the way to the relays answers plain HTTP in
// their place. One relay is asked for "http://<host>/generate_204" with a challenge derived
// from its host; a genuine relay answers 204 with the challenge's response in a header. Any
// other answer means a portal; no answer means nothing is known.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pellok_dns/dns_resolver.hpp"
#include "pellok_http/ca_roots.hpp"
#include "pellok_relay/relay_map.hpp"
#include "runtime/task.hpp"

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

inline constexpr std::chrono::milliseconds kPortalCheckDelay{200};
inline constexpr std::chrono::seconds kPortalCheckLimit{2};

// The check, as one task: 200 ms after it starts it asks one relay (chosen at random) through
// a client of its own (the TLS settings installed, names through the shared resolver, the proxy
// when given and none from the environment). True: a portal; false: none, or no relay to ask
// (then nothing is sent); none: no answer within 2 s, or any error on the way.
runtime::Awaitable<std::optional<bool>> check_captive_portal(pellok_relay::RelayMap relays,
                                                             std::shared_ptr<const pellok_http::TlsClientConfig> tls,
                                                             std::optional<std::string> proxy_url,
                                                             pellok_dns::DnsResolver resolver);

}  // namespace pellok
