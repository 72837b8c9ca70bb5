// A host's presence records on the discovery relay: "here" names its home
// relay, "leaving" names nothing; and a reader's judgement of the newest one.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "discovery.hpp"
#include "pellok_base/relay_url.hpp"
#include "runtime/clock.hpp"

namespace ambrel_core::presence {

/// Publishes the host's presence, signed with its 32-byte secret key: here
/// (with `home_relay` as the only address) or leaving (none). Fails with
/// Publish as discovery::publish does, or with the packet builder's text.
boost::asio::awaitable<Result<>> publish(const discovery::Client* client, const Key& secret_key,
                                         const std::optional<pellok_base::RelayUrl>& home_relay, runtime::Clock& clock);

/// Whether the host reads as online from its newest record, keeping or
/// dropping its relay in the process-wide table (see observe). Never fails:
/// every problem reads as not online.
boost::asio::awaitable<bool> read(const discovery::Client* client, const Key& host, runtime::Clock& clock);

}  // namespace ambrel_core::presence
