#include "discovery.hpp"

#include "pellok/beacon_builders.hpp"
#include "runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace ambrel_core::discovery {

std::shared_ptr<const Client> shared_client() {
  return pellok::shared_discovery_client(engine_runtime::executor());
}

boost::asio::awaitable<Result<>> publish(const Client* client, const SignedPacket& packet, runtime::Clock& clock) {
  if (!client) co_return AmbrelError::publish("no discovery relay");
  auto raced = co_await runtime::select_biased(client->publish(packet), runtime::sleep(kExchangeLimit, clock));
  if (raced.index() == 1) co_return AmbrelError::publish("timed out");
  const auto& published = std::get<0>(raced);
  if (!published) co_return AmbrelError::publish(published.error().to_string());
  co_return Result<>{};
}

boost::asio::awaitable<std::optional<SignedPacket>> resolve(const Client* client, const Key& key,
                                                           runtime::Clock& clock) {
  if (!client) co_return std::nullopt;
  auto public_key = pellok_base::PublicKey::from_bytes(key);
  if (!public_key) co_return std::nullopt;
  auto raced = co_await runtime::select_biased(client->resolve(*public_key), runtime::sleep(kExchangeLimit, clock));
  if (raced.index() == 1) co_return std::nullopt;
  auto& resolved = std::get<0>(raced);
  if (!resolved) co_return std::nullopt;
  co_return std::move(*resolved);
}

}  // namespace ambrel_core::discovery
