/*
 * Runs one publication or lookup on the discovery relay, raced against kExchangeLimit on the
 * caller's clock. A failed publish says why, while a failed resolve just returns nothing.
 */
#include "discovery.hpp"

#include "pellok/beacon_builders.hpp"
#include "runtime.hpp"
#include "runtime/until.hpp"

namespace ambrel_core::discovery {

std::shared_ptr<const Client> shared_client() {
  return pellok::shared_discovery_client(engine_runtime::executor());
}

// The coroutine holds references to the packet and the clock and a bare client pointer, so the
// caller must keep all three alive until it completes.
boost::asio::awaitable<Result<>> publish(const Client* client, const SignedPacket& packet, runtime::Clock& clock) {
  if (!client) co_return AmbrelError::publish("no discovery relay");
  const auto published = co_await runtime::within(kExchangeLimit, client->publish(packet), clock);
  if (!published) co_return AmbrelError::publish("timed out");
  if (!*published) co_return AmbrelError::publish(published->error().to_string());
  co_return Result<>{};
}

boost::asio::awaitable<std::optional<SignedPacket>> resolve(const Client* client, const Key& key,
                                                           runtime::Clock& clock) {
  if (!client) co_return std::nullopt;
  auto public_key = pellok_base::PublicKey::from_bytes(key);
  if (!public_key) co_return std::nullopt;
  auto resolved = co_await runtime::within(kExchangeLimit, client->resolve(*public_key), clock);
  // The outer value is empty on a timeout, the inner one when the lookup gave no packet.
  if (!resolved || !*resolved) co_return std::nullopt;
  co_return std::move(**resolved);
}

}  // namespace ambrel_core::discovery
