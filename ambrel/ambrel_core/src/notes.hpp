// Invite notes: the signed records on the discovery relay that tell whoever
// knows an invite's code which host holds it, and the host's publisher that
// keeps one live note per pending invite.
//
// A note is signed with the key whose seed is the invite's lookup key. A live
// note's user data is the host's key masked with the note mask, as 64
// hexadecimal digits; a withdrawn note has no records.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "discovery.hpp"
#include "engine_core.hpp"
#include "runtime/clock.hpp"

namespace ambrel_core::notes {

/// After a pass in which every publication succeeded, the publisher waits
/// this long and then publishes every live note again.
inline constexpr runtime::Duration kRepublishAfter = std::chrono::hours(1);
/// After a pass with a failed publication, it tries again this soon.
inline constexpr runtime::Duration kRetryAfter = std::chrono::seconds(30);
/// A note dated further ahead of the reader's clock is refused: it would
/// outlive every honest republication of the host.
inline constexpr std::uint64_t kFutureLimitMicros = 600'000'000;

/// Publishes the live (or withdrawn) note of `lookup_key` naming `host_key`.
/// Fails with Publish as discovery::publish does, or with the packet
/// builder's text.
boost::asio::awaitable<Result<>> publish_invite_note(const discovery::Client* client, const Key& lookup_key,
                                                     const Key& host_key, bool live, runtime::Clock& clock);

/// The host named by the note of `lookup_key`; nothing when there is no
/// readable live note, its host key is no valid key, or it is dated more than
/// kFutureLimitMicros ahead of `clock`. Never fails.
boost::asio::awaitable<std::optional<Key>> resolve_invite_note(const discovery::Client* client, const Key& lookup_key,
                                                               runtime::Clock& clock);

/// The host's publisher: a pass publishes the notes of new invites and
/// withdraws those of invites gone, then waits for a change of the host
/// state, kRetryAfter after a failure, or kRepublishAfter (after which every
/// live note is published again). Ends when the core shuts down.
boost::asio::awaitable<void> publish_notes(std::shared_ptr<EngineCore> core, std::shared_ptr<const discovery::Client> client,
                                           runtime::Clock& clock);

}  // namespace ambrel_core::notes
