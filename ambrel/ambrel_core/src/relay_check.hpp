// Why no relay serves a host that has none: the network report chooses a home relay only among
// relays that answer its probes, and keeps no cause when none does. So when a host has no home
// relay, each relay of its map is asked once more what the report asks first, "/ping" over
// HTTPS with the endpoint's TLS settings and name resolution, and whatever stops that request
// (a name that resolves nowhere, a refused connection, an untrusted certificate, an answer that
// is no success) is said for that relay in words (reach_words.hpp).
//
// Threads: the engine runtime (it waits on the network).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "pellok_dns/dns_resolver.hpp"
#include "pellok_http/ca_roots.hpp"
#include "pellok_relay/relay_map.hpp"

namespace ambrel_core::relay_check {

/// How long each relay has to answer; the relays are asked together.
inline constexpr std::chrono::seconds kRelayCheckLimit{5};

/// One clause per relay of `relays`, in their order, separated by "; ": "<url>: <why it does not
/// serve>" ("<url>: it answers, and this computer has not chosen it yet" for one that answers).
boost::asio::awaitable<std::string> why_no_relay(pellok_relay::RelayMap relays,
                                                 std::shared_ptr<const pellok_http::TlsClientConfig> tls,
                                                 pellok_dns::DnsResolver resolver);

}  // namespace ambrel_core::relay_check
