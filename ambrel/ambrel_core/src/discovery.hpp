// The engine's use of the discovery relay: the process-wide client, and one
// publication or lookup raced against the engine's 10-second limit.
//
// Threading: the client's requests run on the executor it was made with (the
// engine runtime's for the shared client); call these from that executor.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "errors.hpp"
#include "pellok_dns/beacon.hpp"
#include "runtime/clock.hpp"

namespace pellok {
class BeaconRelayClient;
}  // namespace pellok

namespace ambrel_core::discovery {

using Client = pellok::BeaconRelayClient;
using SignedPacket = pellok_dns::SignedPacket;

/// How long a publication or a lookup may take.
inline constexpr runtime::Duration kExchangeLimit = std::chrono::seconds(10);
/// Invite notes and presence records live this long on the relay's answers.
inline constexpr std::uint32_t kRecordTtl = 30;

/// The client of the production discovery relay that every engine part of
/// the process shares, made on first use on the engine runtime; null (for
/// good) when the build has no discovery relay configured.
std::shared_ptr<const Client> shared_client();

/// Publishes `packet`. Fails with Publish: "no discovery relay" without a
/// client, "timed out" when the limit passes first, else the relay's error.
boost::asio::awaitable<Result<>> publish(const Client* client, const SignedPacket& packet, runtime::Clock& clock);

/// The newest packet the relay holds for `key`, verified; nothing without a
/// client, when the relay holds none, fails, or does not answer in time.
boost::asio::awaitable<std::optional<SignedPacket>> resolve(const Client* client, const Key& key,
                                                           runtime::Clock& clock);

}  // namespace ambrel_core::discovery
